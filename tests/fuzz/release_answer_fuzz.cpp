// Feeds arbitrary bytes to the handling of a 200 answer of the release
// query, as its JSON body. The JSON library's parse and type errors and
// the missing-version message are the expected failures; anything else
// (another exception, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cloud/release_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const cli::cloud::update_info_t info = cli::cloud::parse_update_info(body);
    (void)info;
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), "update response is missing version/artifact data") != 0)
      std::abort();
  }
  return 0;
}
