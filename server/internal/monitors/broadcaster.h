// Broadcaster: where the live messages of finished checks go.
//
// The scheduler hands every "heartbeat" and "transition" message to one
// Broadcaster as finished JSON text; the event hub implements it and forwards
// the text unchanged to its clients. Broadcast must not wait (queue and
// return), and must be safe to call from many threads at once.
#pragma once

#include <string>

namespace ostrel::monitors {

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void Broadcast(std::string message) = 0;
};

}  // namespace ostrel::monitors
