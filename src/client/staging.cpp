#include "client/staging.hpp"

#include <system_error>

#include "client/client_dir.hpp"
#include "common/text.hpp"
#include "core/page_errors.hpp"
#include "platform/confined_files.hpp"
#include "platform/files.hpp"

namespace client {

namespace page_error = core::page_error;

Result<void> Staging::claim(std::string_view version) const {
  if (auto held = platform::read_file(ver()); held && common::is_valid_utf8(*held) && common::trim(*held) == version)
    return {};
  discard_part();
  (void)platform::remove_file(archive());
  if (auto r = platform::write_file_atomic(ver(), version); !r) return page_error::failure(page_error::install_failed, r.error());
  return {};
}

std::uint64_t Staging::part_length() const {
  std::error_code ec;
  auto n = std::filesystem::file_size(part(), ec);
  return ec ? 0 : n;
}

bool Staging::archive_ready() const { return is_file(archive()); }

void Staging::discard_part() const { (void)platform::remove_file(part()); }

void Staging::discard_archive_and_ver() const {
  (void)platform::remove_file(archive());
  (void)platform::remove_file(ver());
}

Result<void> Staging::promote_part() const {
  if (auto r = platform::rename_file(part(), archive()); !r) return page_error::failure(page_error::install_failed, r.error());
  return {};
}

}  // namespace client
