#include "account/pkce.hpp"

#include "common/digest.hpp"

namespace account {

std::string code_challenge(std::string_view verifier) {
  common::Sha256 sha;
  sha.update(verifier);
  return common::base64url_nopad(sha.bytes());
}

Result<Pkce> make_pkce() {
  auto verifier_bytes = common::random_bytes(48);
  if (!verifier_bytes) return fail(verifier_bytes.error());
  auto state_bytes = common::random_bytes(16);
  if (!state_bytes) return fail(state_bytes.error());
  Pkce p;
  p.verifier = common::base64url_nopad(*verifier_bytes);
  p.challenge = code_challenge(p.verifier);
  p.state = common::base64url_nopad(*state_bytes);
  return p;
}

}  // namespace account
