#include "internal/tolmes/changeTestEntry/changeTestEntry.h"

namespace internal::tolmes::changeTestEntry {

namespace changeservice = messagetypes::changeservice;

namespace {

std::shared_ptr<changeservice::ChangeData> Entry(const std::string& name, const std::string& owner,
                                                 int64_t version, std::string_view resource,
                                                 std::string content, library::clock::Clock* clk) {
  library::clock::Clock& clock = clk != nullptr ? *clk : library::clock::Default();
  auto cd = std::make_shared<changeservice::ChangeData>();
  auto& g = cd->Gateway();
  g.ServiceName = name;
  g.ServiceOwner = owner;
  g.ServiceVersion = version;
  g.Resource = std::string(resource);
  g.Content = std::move(content);
  g.Timestamp = clock.Now();
  g.ModifiedAt = clock.Now();
  return cd;
}

}  // namespace

std::shared_ptr<changeservice::ChangeData> CreateChangeEntryTestCompletion(
    const std::string& service_name, const std::string& service_owner, int64_t service_version,
    int64_t count, library::clock::Clock* clk) {
  return Entry(service_name, service_owner, service_version, kCompletionResource,
               std::to_string(count), clk);
}

std::shared_ptr<changeservice::ChangeData> CreateChangeEntryTestError(
    const std::string& service_name, const std::string& service_owner, int64_t service_version,
    const std::string& address, const library::errors::ErrMsg& err, library::clock::Clock* clk) {
  auto cd = Entry(service_name, service_owner, service_version, kErrorResource,
                  err ? err->Error() : std::string(), clk);
  cd->Gateway().Address = address;
  return cd;
}

}  // namespace internal::tolmes::changeTestEntry
