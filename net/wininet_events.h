#pragma once
// Browser request tracking: every transaction the browser makes becomes a tracked
// request with its timings, headers and body.
#include <cstdint>
#include <string>

#include "net/socket_events.h"

class CWinInetEvents : public CSocketEvents {
 public:
  using CSocketEvents::CSocketEvents;

  void Reset() override;
  void LinkSocketConnect(CSocketConnect* connect) override;
  void LinkSocketRequest(CSocketRequest* request) override;

  // The end request of the test has completed.
  bool endRequestSeen = false;
};
