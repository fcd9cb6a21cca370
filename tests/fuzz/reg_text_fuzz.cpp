// The value store's registry-editor text, as its files and `loadprobe reg import` hand it
// over. Whatever the parser accepts must survive the store's own writer: written out and
// read back, a root holds the same keys and values.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/reg_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string Written(const std::vector<platform::RegStatement>& statements, platform::RegRoot root) {
  platform::RegTree tree;
  platform::ApplyRegStatements(statements, root, tree);
  return platform::FormatRegText(root, tree.Subtree(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto text = platform::DecodeRegFileBytes(bytes);
  if (!text) return 0;
  std::vector<platform::RegStatement> statements;
  std::string error;
  if (!platform::ParseRegText(*text, statements, error)) {
    fuzz::Expect(!error.empty(), "a refused text says why", bytes);
    return 0;
  }
  for (const auto root : {platform::RegRoot::CurrentUser, platform::RegRoot::LocalMachine}) {
    const std::string written = Written(statements, root);
    std::vector<platform::RegStatement> reread;
    fuzz::Expect(platform::ParseRegText(written, reread, error), "the store reads what it wrote", bytes);
    fuzz::Expect(Written(reread, root) == written, "a value store file survives being read back", bytes);
  }
  return 0;
}
