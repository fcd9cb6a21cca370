#pragma once
// `loadprobe reg`: the verbs and switches of the Windows registry tool over the value store.

// Takes the arguments after "reg" (argv[0] is the verb). Returns 0 on success, 1 on failure
// with an "ERROR: ..." line on standard error.
int RunRegCommand(int argc, char** argv);
