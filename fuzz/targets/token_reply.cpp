// The token endpoint's reply: an accepted reply holds exactly what an object with its three
// fields would give.
#include "account/login.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = account::parse_token_resp(fuzz::text_of(data, size));
  if (!reply) return 0;
  common::json::Value same = common::json::Value::object();
  same["access_token"] = reply->access_token;
  same["refresh_token"] = reply->refresh_token;
  same["expires_in"] = reply->expires_in;
  FUZZ_CHECK(fuzz::reads_back(*reply, same, account::parse_token_resp));
  return 0;
}
