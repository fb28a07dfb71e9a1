#include "server/cmd/ostrel-server/database.h"

namespace ostrel::servercmd {

struct Database::Impl {};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Connect(const Context&, const config::Config&) {
  return Error::New("this build has no database layer");
}

Error Database::Ping(const Context&) const { return Error::New("no database"); }

void Database::Close() {}

}  // namespace ostrel::servercmd
