// The element search in the real browser on a page of 5,000 elements: by id (the
// document's own lookup) and by an attribute that every element must be walked for, the
// element sought being the last. Each search asks the page's frames in turn, as the DOM
// element wait and the script commands do.
//
//   dom_bench [rounds]     (default 50; needs Xvfb and Chromium, like the end-to-end tests)
//
// Prints the median and the slowest search of each kind, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_site.h"
#include "tests/browser/hosted_chromium.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kElements = 5000;

struct Figures {
  double median = 0;
  double slowest = 0;
  int missed = 0;
};

Figures Time(browser::IDomDocument& document, const browser::ElementQuery& query, int rounds) {
  std::vector<double> times;
  Figures figures;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const bool found = document.FindElement(query) != nullptr;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!found) ++figures.missed;
  }
  std::sort(times.begin(), times.end());
  figures.median = times[times.size() / 2];
  figures.slowest = times.back();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  loadprobe::test_site::TestSite site;
  browser_test::HostedChromium chromium;
  std::string error;
  if (!chromium.Start(error)) {
    fprintf(stderr, "dom_bench: the browser did not start: %s\n", error.c_str());
    return 1;
  }
  if (!chromium.Load(site.HttpUrl("/elements?n=" + std::to_string(kElements)))) {
    fprintf(stderr, "dom_bench: the page did not load\n");
    return 1;
  }
  auto document = chromium.browser().Document();
  const std::string last = std::to_string(kElements - 1);
  const struct {
    const char* name;
    browser::ElementQuery query;
  } searches[] = {
      {"by id", {"", "id", "e" + last, browser::MatchMode::Exact}},
      {"by a walked attribute", {"", "data-k", "v" + last, browser::MatchMode::Exact}},
      {"by a walked attribute, contains", {"", "data-k", "v" + last, browser::MatchMode::Contains}},
  };
  printf("element search on a page of %d elements, %d rounds each\n", kElements, rounds);
  for (const auto& search : searches) {
    Figures figures = Time(*document, search.query, rounds);
    printf("  %-34s median %7.2f ms   slowest %7.2f ms%s\n", search.name, figures.median, figures.slowest,
           figures.missed != 0 ? "   (NOT FOUND)" : "");
  }
  return 0;
}
