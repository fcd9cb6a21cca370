#include "net/wininet_events.h"

void CWinInetEvents::Reset() {
  CSocketEvents::Reset();
  EngineGuard lock(engineLock);
  endRequestSeen = false;
}

void CWinInetEvents::LinkSocketConnect(CSocketConnect*) {}

void CWinInetEvents::LinkSocketRequest(CSocketRequest*) {}
