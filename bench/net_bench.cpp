// Costs of the trackers on the browser's hot paths: every send and receive, and every
// request's status sequence.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_engine.h"
#include "net/request_services.h"
#include "net/request_tracker.h"
#include "platform/clock.h"

namespace {

using namespace engine_test;

// Does nothing: the adapter's own costs are not measured here.
class NullServices : public net::IRequestServices {
 public:
  bool SecurityFlags(RequestHandle, uint32_t& f) override {
    f = 0;
    return true;
  }
  bool SetSecurityFlags(RequestHandle, uint32_t) override { return true; }
  bool AddHeaders(RequestHandle, const std::string&, net::HeaderMode) override { return true; }
  void CloseHandle(RequestHandle) override {}
  bool DeliverHeldBodies() override { return false; }
};

// The shared bench engine with a request tracker that asks nothing of a platform.
struct NetBenchEngine : BenchEngine {
  NetBenchEngine() { engine->SetRequestServices(&services); }
  ~NetBenchEngine() { engine.reset(); }
  NullServices services;
};

// One keep-alive exchange per iteration: a request head sent, a response in `pieces`
// receives of 1460 bytes each, captured up to the limit.
void BM_SendRecvWithCaptures(benchmark::State& state) {
  NetBenchEngine bench;
  auto& engine = *bench.engine;
  engine.OnSocketCreate(1);
  engine.OnConnect(1, 0x0100007f, 80);
  engine.OnConnected(1);
  std::string head = "GET /resource HTTP/1.1\r\nHost: www.example.test\r\nAccept: */*\r\n\r\n";
  std::string piece(1460, 'b');
  std::memcpy(piece.data(), "HTTP/1.1 200 OK\r\n\r\n", 19);
  const int pieces = static_cast<int>(state.range(0));
  int64_t exchanges = 0;
  for (auto _ : state) {
    engine.OnSend(1, head.size(), reinterpret_cast<uint8_t*>(head.data()));
    for (int i = 0; i < pieces; ++i) {
      engine.OnRecv(1, piece.size(), reinterpret_cast<const uint8_t*>(piece.data()));
    }
    // Keep the timeline from growing without bound over millions of iterations.
    if (++exchanges % 1000 == 0) {
      state.PauseTiming();
      engine.Reset();
      engine.active = true;
      engine.OnSocketCreate(1);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * (1 + pieces));
}
BENCHMARK(BM_SendRecvWithCaptures)->Arg(1)->Arg(8)->Arg(64);

// A whole request through the tracker: open, send, every status, a read, close.
void BM_RequestStatusSequence(benchmark::State& state) {
  NetBenchEngine bench;
  auto& engine = *bench.engine;
  engine.AfterInternetOpen(1, "agent", 0, "", "", 0x10000000);
  engine.AfterInternetConnect(2, "www.example.test", 1);
  const std::string host = "www.example.test";
  const uint32_t count = 512;
  // What the adapter tells of each response before its steps.
  const net::HttpResponse response{.host = host,
                                   .responseHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"};
  RequestHandle handle = 100;
  for (auto _ : state) {
    ++handle;
    std::string object = "/static/app.js";
    uint32_t flags = 0;
    bool blocked = false;
    engine.AfterHttpOpenRequest(
        handle, engine.BeforeHttpOpenRequest(2, "GET", object, "HTTP/1.1", "", "*/*", flags, 0, blocked), 0);
    std::string headers = "Accept: */*\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
    engine.BeforeHttpSendRequest(handle, headers, nullptr, 0);
    engine.OnResponse(handle, response);
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kResolvingName, .text = host});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kNameResolved});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kConnectingToServer});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kConnectedToServer});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kSendingRequest});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kRequestSent, .bytes = count});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kResponseReceived, .bytes = count});
    engine.OnStatusCallback(handle, {.step = net::RequestStep::kRequestComplete});
    engine.OnInternetReadFile(handle, "var a = 1;", 10);
    engine.OnInternetCloseHandle(handle);
    if (handle % 1000 == 0) {
      state.PauseTiming();
      engine.Reset();
      engine.active = true;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestStatusSequence);

// One page of 500 requests multiplexed over one TLS connection, as an HTTP/2 page loads:
// each request through the tracker with the browser's news of its connection, a burst of
// writes and reads on the socket per request, then the page's results joined to the
// socket. Items are requests.
void BM_MultiplexedPageJoin(benchmark::State& state) {
  NetBenchEngine bench;
  auto& engine = *bench.engine;
  constexpr int kRequests = 500;
  const uint32_t server = 0x0100007f;
  const std::string host = "www.example.test:443";
  std::string record = "\x17\x03\x03\x00\x40";
  for (auto _ : state) {
    state.PauseTiming();
    engine.Reset();
    engine.active = 1;
    state.ResumeTiming();
    engine.AfterInternetOpen(1, "agent", 0, "", "", 0x10000000);
    engine.OnSocketCreate(7);
    const int64_t connectStart = platform::NowTicks();
    engine.OnConnect(7, server, 443);
    engine.OnConnected(7);
    const int64_t tlsStart = platform::NowTicks();
    for (RequestHandle handle = 100; handle < 100 + kRequests; ++handle) {
      engine.AfterInternetConnect(2, host, 1);
      std::string object = "/static/" + std::to_string(handle) + ".js";
      uint32_t flags = 0x00800000;
      bool blocked = false;
      engine.AfterHttpOpenRequest(
          handle, engine.BeforeHttpOpenRequest(2, "GET", object, "HTTP/1.1", "", "*/*", flags, 0, blocked), 0);
      engine.OnSend(7, record.size(), reinterpret_cast<uint8_t*>(record.data()));
      engine.OnRecv(7, record.size(), reinterpret_cast<const uint8_t*>(record.data()));
      const int64_t now = platform::NowTicks();
      net::NetworkPhases phases{.sending = now, .sent = now, .headersReceived = now};
      if (handle == 100) {
        phases.connecting = connectStart;
        phases.connected = tlsStart;
      }
      engine.OnResponse(handle, {.host = host,
                                 .responseHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n\r\n",
                                 .connection = {server, 443, 0},
                                 .connectionId = 1,
                                 .phases = phases});
      engine.OnStatusCallback(handle, {.step = net::RequestStep::kRequestComplete});
      engine.OnInternetCloseHandle(handle);
    }
    engine.CWinInetEvents::ProcessResults();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_MultiplexedPageJoin)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
