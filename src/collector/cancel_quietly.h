// The collector's own business, for the event loop and the HTTPS server.
//
// cancelQuietly() — cancels a timer's wait. Asio throws only when the system refuses to
//                   change its timer queue; the timer then fires as armed, and its handler
//                   finds its owner stopped or done, so the failure is dropped here.
#pragma once

#include <boost/asio/steady_timer.hpp>

namespace collector {

inline void cancelQuietly(boost::asio::steady_timer& t) {
  try {
    t.cancel();
  } catch (...) {
    // See above: the timer fires and finds its owner done.
  }
}

}  // namespace collector
