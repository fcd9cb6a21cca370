/*
 * Redirects 32-bit functions to replacements by writing jump patches into their code. For each
 * hook it keeps a trampoline that runs the target's displaced first instructions and continues
 * into the rest of the target. InitializeHookEngine must run first; CreateHook and EnableAllHooks
 * refuse to work without its heap and entry table. CreateHook builds the trampoline in a slot of
 * an executable block and saves the bytes that will be overwritten, without patching.
 * EnableAllHooks suspends the other threads, moves threads off displaced instructions, and writes
 * the patches. A spin lock guards the shared table and block list.
 */
#include "routedrv/hook_engine.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "routedrv/trampoline.h"

namespace routedrv {
namespace {

// Addresses are carried as 32-bit values through AddressOf and the patch builder, so this holds
// only with 4-byte pointers.
static_assert(sizeof(void*) == 4, "the hook engine patches 32-bit code");

constexpr std::size_t kBlockSize = 4096;
// Slot 0 of every block holds its BlockHeader, so each block hands out kSlotsPerBlock − 1
// trampolines.
constexpr std::size_t kSlotsPerBlock = kBlockSize / kTrampolineSlotSize;  // slot 0 is the header
constexpr std::size_t kInitialEntryCapacity = 32;
constexpr std::size_t kCodeWindow = 64;  // bytes of the target read for decoding
constexpr int kYieldingTries = 32;

struct HookEntry {
  std::uint8_t* target;
  void* replacement;
  std::uint8_t* trampoline;
  // Two extra bytes, so a patch-above hook can keep the kJumpLength bytes before the target plus
  // the first two bytes at it.
  std::uint8_t savedBytes[kJumpLength + 2];
  bool patchAbove;
  bool enabled;
  bool queued;  // chosen to be switched on by the running EnableAllHooks
  std::uint8_t movedCount;
  MovedInstruction moved[kMaxMovedInstructions];
};

struct FreeSlot {
  FreeSlot* next;
};

// Lives in the first slot of every executable block.
struct BlockHeader {
  // The blocks form a doubly linked list headed by `blocks`. usedSlots counts the slots handed
  // out, and freeSlots threads a list through the unused slots themselves.
  BlockHeader* previous;
  BlockHeader* next;
  std::uint32_t usedSlots;
  FreeSlot* freeSlots;
};
static_assert(sizeof(BlockHeader) <= kTrampolineSlotSize);

HANDLE engineHeap = nullptr;
// 0 when free, 1 when held. It guards entries, entryCount, entryCapacity and the block list.
volatile LONG engineLockFlag = 0;
HookEntry* entries = nullptr;
std::size_t entryCount = 0;
std::size_t entryCapacity = 0;
BlockHeader* blocks = nullptr;

// Threads that may hold the lock are often suspended or low priority: yield first,
// then really sleep so they get to run.
class EngineLock {
 public:
  EngineLock() {
    // Not reentrant: a thread that takes the lock again while holding it spins forever. The first
    // 32 tries give up the time slice, and later tries sleep 1 ms.
    for (int tries = 0; InterlockedCompareExchange(&engineLockFlag, 1, 0) != 0; ++tries) {
      Sleep(tries < kYieldingTries ? 0 : 1);
    }
  }
  ~EngineLock() { InterlockedExchange(&engineLockFlag, 0); }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
};

std::uint32_t AddressOf(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

bool IsCommitted(const MEMORY_BASIC_INFORMATION& info) {
  // Guard and no-access pages count as unreadable even though they are committed.
  return info.State == MEM_COMMIT && (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
}

bool IsExecutable(const MEMORY_BASIC_INFORMATION& info) {
  constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return IsCommitted(info) && (info.Protect & kExecutable) != 0;
}

// Readable bytes from `address` to the end of its region, when it is executable code.
std::size_t ReadableExecutableBytes(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) != sizeof info || !IsExecutable(info)) return 0;
  // Example: a region based at 0x1000 of size 0x2000, queried at 0x2F00, leaves 0x100 bytes.
  return static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize -
         static_cast<const std::uint8_t*>(address);
}

// Whether the `count` bytes before `address` (whose own region is readable) can be read.
bool CanReadBefore(const std::uint8_t* address, std::size_t count) {
  // Prevents address − count from wrapping below zero.
  if (AddressOf(address) < count) return false;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address - count, &info, sizeof info) != sizeof info || !IsCommitted(info)) {
    return false;
  }
  // The region holding address − count must reach up to address, so all count bytes lie in that
  // one committed region.
  return static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize >= address;
}

HookEntry* FindEntry(const void* target) {
  const auto found =
      std::find_if(entries, entries + entryCount, [target](const HookEntry& e) { return e.target == target; });
  return found == entries + entryCount ? nullptr : found;
}

bool GrowEntriesIfFull() {
  if (entryCount < entryCapacity) return true;
  const std::size_t capacity = entryCapacity * 2;
  // On failure the old table stays valid and unchanged. On success the added entries are zeroed,
  // and the capacity doubles from 32 to 64, 128 and so on.
  void* grown = HeapReAlloc(engineHeap, HEAP_ZERO_MEMORY, entries, capacity * sizeof(HookEntry));
  if (!grown) return false;
  entries = static_cast<HookEntry*>(grown);
  entryCapacity = capacity;
  return true;
}

BlockHeader* NewBlock() {
  // VirtualAlloc returns zeroed memory, so the header starts with null links, no used slots and an
  // empty free list. Its allocation-granularity alignment also lets GiveBackSlot find the header
  // by masking.
  void* memory = VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (!memory) return nullptr;
  auto* block = static_cast<BlockHeader*>(memory);
  auto* slots = static_cast<std::uint8_t*>(memory);
  // Pushing from the last slot down to 1 makes the free list hand out slots in rising address
  // order.
  for (std::size_t i = kSlotsPerBlock - 1; i >= 1; --i) {
    auto* slot = reinterpret_cast<FreeSlot*>(slots + i * kTrampolineSlotSize);
    slot->next = block->freeSlots;
    block->freeSlots = slot;
  }
  // The new block goes to the head of the list, so TakeSlot finds it first.
  block->next = blocks;
  if (blocks) blocks->previous = block;
  blocks = block;
  return block;
}

std::uint8_t* TakeSlot() {
  BlockHeader* block = blocks;
  while (block && !block->freeSlots) block = block->next;
  if (!block) block = NewBlock();
  if (!block) return nullptr;
  FreeSlot* slot = block->freeSlots;
  block->freeSlots = slot->next;
  ++block->usedSlots;
  return reinterpret_cast<std::uint8_t*>(slot);
}

// Example: a slot at 0x00A30140 masked with ~0xFFF gives 0x00A30000, its header. When the last
// used slot comes back, the block is unlinked and released.
void GiveBackSlot(std::uint8_t* slotBytes) {
  auto* block = reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(slotBytes) &
                                               ~static_cast<std::uintptr_t>(kBlockSize - 1));
  auto* slot = reinterpret_cast<FreeSlot*>(slotBytes);
  slot->next = block->freeSlots;
  block->freeSlots = slot;
  if (--block->usedSlots > 0) return;
  if (block->previous) block->previous->next = block->next;
  if (block->next) block->next->previous = block->previous;
  if (blocks == block) blocks = block->next;
  VirtualFree(block, 0, MEM_RELEASE);
}

// Every other thread of the process, suspended for as long as this object lives.
class OtherThreadsSuspended {
 public:
  OtherThreadsSuspended() {
    // The snapshot lists threads of every process; this process's own threads other than the
    // caller are kept. Threads that cannot be opened or suspended keep running.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
      if (thread.th32OwnerProcessID != process || thread.th32ThreadID == self) continue;
      HANDLE handle =
          OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, thread.th32ThreadID);
      if (!handle) continue;
      if (SuspendThread(handle) == static_cast<DWORD>(-1)) {
        CloseHandle(handle);
      } else if (!Remember(handle)) {
        // The destructor resumes only handles that were stored, so a thread that cannot be stored
        // is resumed at once.
        ResumeThread(handle);
        CloseHandle(handle);
      }
    }
    CloseHandle(snapshot);
  }

  ~OtherThreadsSuspended() {
    for (std::size_t i = 0; i < count_; ++i) {
      ResumeThread(handles_[i]);
      CloseHandle(handles_[i]);
    }
    if (handles_) HeapFree(engineHeap, 0, handles_);
  }

  OtherThreadsSuspended(const OtherThreadsSuspended&) = delete;
  OtherThreadsSuspended& operator=(const OtherThreadsSuspended&) = delete;

  // A thread about to run a moved instruction continues at its copy in the trampoline.
  void MoveOffPatchedCode() {
    for (std::size_t i = 0; i < count_; ++i) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      if (!GetThreadContext(handles_[i], &context)) continue;
      for (std::size_t e = 0; e < entryCount; ++e) {
        const HookEntry& entry = entries[e];
        if (!entry.queued) continue;
        for (std::size_t m = 0; m < entry.movedCount; ++m) {
          if (context.Eip == AddressOf(entry.target + entry.moved[m].targetOffset)) {
            context.Eip = AddressOf(entry.trampoline + entry.moved[m].trampolineOffset);
            SetThreadContext(handles_[i], &context);
            break;
          }
        }
      }
    }
  }

 private:
  bool Remember(HANDLE handle) {
    if (count_ == capacity_) {
      // The handle array grows to 16, then 32, 64 and so on.
      const std::size_t capacity = capacity_ ? capacity_ * 2 : 16;
      void* grown = handles_ ? HeapReAlloc(engineHeap, 0, handles_, capacity * sizeof(HANDLE))
                             : HeapAlloc(engineHeap, 0, capacity * sizeof(HANDLE));
      if (!grown) return false;
      handles_ = static_cast<HANDLE*>(grown);
      capacity_ = capacity;
    }
    handles_[count_++] = handle;
    return true;
  }

  HANDLE* handles_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

// BuildTargetPatch gives the address, length and bytes for the entry's form. Write access is
// opened only for those bytes, the bytes are copied, the old protection is restored and the
// instruction cache is flushed. The result is false when protection cannot be opened, or when it
// cannot be restored after the bytes were written.
bool WritePatch(HookEntry& entry) {
  const TargetPatch patch = BuildTargetPatch(entry.patchAbove ? PatchForm::PatchAbove : PatchForm::JumpAtTarget,
                                             AddressOf(entry.target), AddressOf(entry.replacement));
  auto* at = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(patch.address));
  DWORD previous = 0;
  if (!VirtualProtect(at, patch.length, PAGE_EXECUTE_READWRITE, &previous)) return false;
  std::memcpy(at, patch.bytes.data(), patch.length);
  DWORD ignored = 0;
  const bool restored = VirtualProtect(at, patch.length, previous, &ignored) != 0;
  FlushInstructionCache(GetCurrentProcess(), at, patch.length);
  return restored;
}

}  // namespace

bool InitializeHookEngine() {
  EngineLock lock;
  // A repeated call returns true without creating another heap.
  if (engineHeap) return true;
  HANDLE heap = HeapCreate(0, 0, 0);
  if (!heap) return false;
  void* table = HeapAlloc(heap, HEAP_ZERO_MEMORY, kInitialEntryCapacity * sizeof(HookEntry));
  if (!table) {
    HeapDestroy(heap);
    return false;
  }
  entries = static_cast<HookEntry*>(table);
  entryCapacity = kInitialEntryCapacity;
  engineHeap = heap;
  return true;
}

// Validation before the lock reads no shared state except engineHeap. The slot is taken before the
// table grows, and both failure paths return it. The hook stays inactive until EnableAllHooks;
// *original receives the trampoline, and calling it runs the unhooked function.
HookStatus CreateHook(void* target, void* replacement, void** original) {
  if (!engineHeap) return HookStatus::NotInitialized;
  const std::size_t readable = ReadableExecutableBytes(target);
  if (readable == 0 || ReadableExecutableBytes(replacement) == 0) return HookStatus::NotExecutable;

  EngineLock lock;
  if (FindEntry(target)) return HookStatus::AlreadyHooked;
  std::uint8_t* slot = TakeSlot();
  if (!slot) return HookStatus::NoMemory;

  auto* code = static_cast<std::uint8_t*>(target);
  // The kJumpLength bytes before the target are passed only when readable, so BuildTrampoline can
  // choose the patch-above form just in that case.
  const bool paddingReadable = CanReadBefore(code, kJumpLength);
  const TargetCode targetCode{AddressOf(code),
                              {code, std::min(readable, kCodeWindow)},
                              paddingReadable ? std::span<const std::uint8_t>(code - kJumpLength, kJumpLength)
                                              : std::span<const std::uint8_t>()};
  const Trampoline trampoline = BuildTrampoline(targetCode, AddressOf(slot));
  if (!trampoline.built) {
    GiveBackSlot(slot);
    return HookStatus::UnsupportedTarget;
  }
  if (!GrowEntriesIfFull()) {
    GiveBackSlot(slot);
    return HookStatus::NoMemory;
  }
  std::memcpy(slot, trampoline.code.data(), trampoline.codeLength);
  FlushInstructionCache(GetCurrentProcess(), slot, trampoline.codeLength);

  HookEntry& entry = entries[entryCount++];
  // Zeroed so that enabled and queued start false.
  entry = HookEntry{};
  entry.target = code;
  entry.replacement = replacement;
  entry.trampoline = slot;
  entry.patchAbove = trampoline.form == PatchForm::PatchAbove;
  std::memcpy(entry.savedBytes, entry.patchAbove ? code - kJumpLength : code,
              entry.patchAbove ? kJumpLength + 2 : kJumpLength);
  entry.movedCount = trampoline.movedCount;
  std::copy_n(trampoline.moved.begin(), trampoline.movedCount, entry.moved);
  *original = slot;
  return HookStatus::Success;
}

HookStatus EnableAllHooks() {
  if (!engineHeap) return HookStatus::NotInitialized;
  EngineLock lock;
  bool anyQueued = false;
  for (std::size_t e = 0; e < entryCount; ++e) {
    // Only entries not yet enabled are queued. With none queued, the function returns before
    // suspending any thread.
    entries[e].queued = !entries[e].enabled;
    anyQueued = anyQueued || entries[e].queued;
  }
  if (!anyQueued) return HookStatus::Success;

  HookStatus status = HookStatus::Success;
  OtherThreadsSuspended suspended;
  suspended.MoveOffPatchedCode();
  for (std::size_t e = 0; e < entryCount; ++e) {
    HookEntry& entry = entries[e];
    if (!entry.queued) continue;
    entry.queued = false;
    // After the first failed patch, the remaining queued entries are unqueued but left disabled,
    // and ProtectionFailed is returned. Threads resume when `suspended` leaves scope, after every
    // patch has been attempted.
    if (status != HookStatus::Success) continue;
    if (WritePatch(entry)) {
      entry.enabled = true;
    } else {
      status = HookStatus::ProtectionFailed;
    }
  }
  return status;
}

}  // namespace routedrv
