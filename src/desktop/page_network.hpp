// Keeps the window's page off the network. The page's policy already refuses outside addresses,
// but WebKit opens some connections before any policy is asked: a preconnect hint, the
// connection it starts for a navigation while the navigation waits for its decision, a DNS
// prefetch. So the page's own scheme is the only way anything reaches it, and every other way
// is closed below the page: its web context's network goes through a proxy that refuses every
// connection, the hints that resolve or connect on their own are off, and a content rule blocks
// every load of another scheme.
//
// Thread safety: main thread only.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace corlen::desktop {

// Sends every network load of `context`'s web views to a proxy at a loopback address that this
// process holds without listening on it, so each connection is refused there and no other
// program can take the address over. Call before the first load. Returns an empty text on
// success, else why the address could not be held (the proxy is then left as it was).
[[nodiscard]] std::string route_network_nowhere(WebKitWebContext* context);

// Turns off the page features that resolve or connect on their own: preconnect hints (from
// markup and from early hints) and DNS prefetching.
void disable_network_hints(WebKitSettings* settings);

// Compiles the content rule that blocks every load whose address is not of `scheme` (nor a blob
// of it), keeps it in `store_path`, adds it to `manager`, then calls `done` on the main thread
// with an empty text, or with why it could not. `done` is not called once `cancel` is cancelled.
void block_other_schemes(WebKitUserContentManager* manager, const std::string& scheme,
                         const std::string& store_path, GCancellable* cancel,
                         std::move_only_function<void(const std::string& error)> done);

}  // namespace corlen::desktop
