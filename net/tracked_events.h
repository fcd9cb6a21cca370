#pragma once
// Timeline records of one measurement: navigations, name lookups, connections, raw
// socket requests and browser requests. The engine's `events` list owns them.
#include <cstdint>

#include "platform/clock.h"

enum TrackedEventType : int32_t {
  kPageEventType = 0,
  kDnsLookupType = 1,
  kSocketConnectType = 2,
  kSocketRequestType = 3,
  kWinInetRequestType = 7,
};

class CTrackedEvent {
 public:
  CTrackedEvent(int32_t eventType, int32_t documentId)
      : start(platform::NowTicks()), type(eventType), docId(documentId) {}
  virtual ~CTrackedEvent() = default;
  virtual void Done() { end = platform::NowTicks(); }

  int64_t start = 0;
  int64_t end = 0;
  double elapsedSeconds = 0.0;
  double offsetSeconds = 0.0;
  int32_t type = 0;
  int32_t docId = 0;
  bool ignored = false;
  void* treeItem = nullptr;
  int32_t rowNumber = -1;
  bool highlighted = false;
};

class CPageEvent : public CTrackedEvent {
 public:
  explicit CPageEvent(int32_t documentId) : CTrackedEvent(kPageEventType, documentId) {}
};

class CWinInetRequest : public CTrackedEvent {
 public:
  explicit CWinInetRequest(int32_t documentId) : CTrackedEvent(kWinInetRequestType, documentId) {}

  bool activitySeen = false;
};

class CDnsLookup : public CTrackedEvent {
 public:
  explicit CDnsLookup(int32_t documentId) : CTrackedEvent(kDnsLookupType, documentId) {}
};

class CSocketConnect : public CTrackedEvent {
 public:
  explicit CSocketConnect(int32_t documentId) : CTrackedEvent(kSocketConnectType, documentId) {}
};

class CSocketRequest : public CTrackedEvent {
 public:
  explicit CSocketRequest(int32_t documentId) : CTrackedEvent(kSocketRequestType, documentId) {}
};

class CSocketInfo {};
