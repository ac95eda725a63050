#pragma once
// The library's own runtime: an io_context run by threads of its own,
// started on first use and stopped when the process ends. Nothing of the
// host application's threads is borrowed.
#include <boost/asio/any_io_executor.hpp>

namespace relaylink::proxy {

// Any thread; the first call starts the threads.
boost::asio::any_io_executor runtime_executor();

}  // namespace relaylink::proxy
