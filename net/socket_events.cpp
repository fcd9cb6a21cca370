#include "net/socket_events.h"

void CSocketEvents::Reset() {
  CDNSEvents::Reset();
  EngineGuard lock(engineLock);
  bytesInTotal = 0;
  nextSocketId = 1;
}

std::string CSocketEvents::GetServerRtt(uint32_t) { return {}; }

void CSocketEvents::SetServerRtt(uint32_t, int32_t) {}

void CSocketEvents::RecordClientPort(int64_t, int32_t) {}

void CSocketEvents::OnSocketCreate(int64_t) {}

void CSocketEvents::OnCloseSocket(int64_t) {}

void CSocketEvents::OnSend(int64_t, size_t, uint8_t*) {}

void CSocketEvents::OnRecv(int64_t, size_t, const uint8_t*) {}

void CSocketEvents::ModifyDataOut(uint8_t*, size_t) {}

void CSocketEvents::OnConnect(int64_t, uint32_t, uint16_t) {}

void CSocketEvents::OnConnected(int64_t) {}

void CSocketEvents::OnBind(int64_t, uint32_t, uint16_t) {}

bool CSocketEvents::IsIgnoredSocket(int64_t, size_t, const uint8_t*) { return false; }

void CSocketEvents::RecordConnectTime(CSocketConnect*) {}
