#pragma once
// The X display the browser is shown on: the user's DISPLAY, or a private Xvfb that we
// start with a cookie of its own and stop again.
#include <sys/types.h>

#include <memory>
#include <string>

namespace browser {

class ChildProcess;

// What a client needs to connect: the display name and, for a private server, the
// MIT-MAGIC-COOKIE-1 value (empty: the user's own authority applies) and the authority
// file that holds it (for the browser's XAUTHORITY).
struct XDisplayEndpoint {
  std::string name;
  std::string cookie;
  std::string authorityFile;
};

class PrivateXServer {
 public:
  // `folder` holds the authority file; it must be private to us.
  explicit PrivateXServer(std::string folder, std::string screen = "1920x1200x24");
  ~PrivateXServer();  // Stop()
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // Starts Xvfb and waits (bounded) until it names its display.
  bool Start(std::string& error);
  void Stop();
  const XDisplayEndpoint& Endpoint() const { return endpoint_; }
  pid_t Pid() const;

 private:
  std::string folder_;
  std::string screen_;
  XDisplayEndpoint endpoint_;
  std::unique_ptr<ChildProcess> server_;
};

// Whether the display `name` accepts a client with the user's own authority; `error` says
// why not.
bool DisplayAnswers(const std::string& name, std::string& error);

// Connects Xlib clients of this process to the endpoint (sets the cookie when it has one).
void UseDisplayAuthorization(const XDisplayEndpoint& endpoint);

}  // namespace browser
