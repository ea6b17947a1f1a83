#pragma once
#include <functional>
#include <memory>
#include <string>

namespace tamsvelo {

// A session's status line sink: appends the line to the log file and sends it to the viewer
// (kind `log`). Shared by the peer handler, the streaming task and the hubs it joins, which call it
// on their capture threads with their subscriber list locked (so it must not subscribe,
// unsubscribe or publish on that hub).
using SessionLogFn = std::function<void(std::string)>;
using SessionLog = std::shared_ptr<const SessionLogFn>;

inline SessionLog make_session_log(SessionLogFn fn) { return std::make_shared<const SessionLogFn>(std::move(fn)); }

}  // namespace tamsvelo
