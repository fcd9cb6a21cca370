#pragma once
// The program was asked to end (SIGTERM, SIGINT, SIGHUP). Waits that could last give
// up when it is set, and a command that runs several tests starts no further one.
namespace platform {

// Safe to call from a signal handler.
void RequestStop();
bool StopRequested();

}  // namespace platform
