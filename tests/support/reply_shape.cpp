#include "tests/support/reply_shape.hpp"

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace korvel::testing {

bool sendShaped(httplib::Response& res, int status, std::string body, const std::string& type,
                const ReplyShape& shape) {
  if (shape.plain()) return false;
  res.status = status;
  auto shared = std::make_shared<std::string>(std::move(body));
  if (shape.cutAfter) {
    const std::size_t keep = std::min(*shape.cutAfter, shared->size());
    res.set_content_provider(shared->size(), type,
                             [shared, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Returning false closes the connection with the rest unsent.
                               if (offset >= keep) return false;
                               return sink.write(shared->data() + offset, std::min(length, keep - offset));
                             });
    return true;
  }
  const auto gap = shape.trickle;
  res.set_chunked_content_provider(type, [shared, gap](std::size_t, httplib::DataSink& sink) {
    for (const char c : *shared) {
      std::this_thread::sleep_for(gap);
      // The client gave up: stop within one gap.
      if (!sink.write(&c, 1)) return false;
    }
    sink.done();
    return true;
  });
  return true;
}

}  // namespace korvel::testing
