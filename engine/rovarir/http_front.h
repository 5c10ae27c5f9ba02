// The engine's HTTP/1.1 side: one blocking thread per client connection
// (keep-alive, length-delimited and chunked request bodies), handing each
// request to the program runtime. Kept out of the admin session's
// io_context so that a slow upstream never stalls the admin channel.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "engine/bclrun/runtime.h"

namespace harbell::rovarir {

// Request bodies larger than this are answered 413.
inline constexpr size_t kMaxRequestBody = 64u << 20;

using RequestHandler = std::function<bclrun::ClientResponse(bclrun::ClientRequest)>;

// Serves one accepted connection until the client closes it or asks to;
// blocks, so call it on a thread of its own.
void serveConnection(boost::asio::ip::tcp::socket socket, const RequestHandler& handler);

}  // namespace harbell::rovarir
