#include "devservices/storage.hpp"

#include "devservices/service.hpp"

namespace devservices {

namespace {
// The program serves its folder as the file storage, documents and archives alike.
const bool registered = register_service("storage", [](Server& server, const ProgramOptions& options) {
  auto storage = std::make_shared<Storage>(server);
  if (!options.root.empty()) storage->serve_folder(options.root);
  return std::static_pointer_cast<void>(storage);
});
}  // namespace

}  // namespace devservices
