// What a completed sign-in leaves behind: the server, its signed-in client
// and the user it answered with (none when the server did not say).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/pkg/sdk/client.h"
#include "core/pkg/types/records.h"

namespace ostrel::gui {

struct Session {
  std::string server_url;
  std::shared_ptr<sdk::Client> client;
  std::optional<types::UserDTO> user;
};

}  // namespace ostrel::gui
