// The health router: the HTTP surface that every service of this kind shares. It answers three
// health paths — "infoz" (service name and readiness conditions as JSON), "livez" (alive) and
// "readyz" (ready when all readiness conditions are) — and the service mounts its own route
// groups on it, each with its middleware chain and named routes.
//
// Middleware order for a request of a mounted group: the route-name middleware, then the group's
// middleware in the order added, then the route's own, then the handler (the first is the
// outermost). Paths without a route get 404, known paths with another method 405 (see Mux).
//
// A Router is built once (NewRouter, RegisterGroup, NewReadinessCondition) and then served from
// many threads; building is not thread-safe, serving is. Readiness conditions guard their own
// state and may be set at any time. Routers are held by shared pointer; a handler made by
// AsHandler keeps its router alive.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "async/http.h"
#include "async/server.h"
#include "health/mux.h"
#include "util/error.h"
#include "util/result.h"
#include "util/wait_group.h"

namespace quarion::health {

// Keys of the values that the router's middleware puts into a request's context.
inline constexpr const char* kReadinessConditionsKey = "readinessConditions";
inline constexpr const char* kRouteNameKey = "routeName";

// "route group validation error"; every validation error of a route group wraps it.
const util::Error& ErrRouteGroupValidation();

// A named condition that must hold before the service is ready; not ready when made.
// Thread-safe: a read-write lock guards the state.
class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void SetConditionState(bool ready);
  bool GetConditionState() const;

 private:
  const std::string name_;
  mutable std::shared_mutex lock_;  // guards is_ready_
  bool is_ready_ = false;
};

// The conditions of a router by name (names in ascending byte order).
class ReadinessConditions {
 public:
  using Map = std::map<std::string, std::shared_ptr<ReadinessCondition>>;
  ReadinessConditions() = default;
  explicit ReadinessConditions(Map m) : map_(std::move(m)) {}
  // True when every condition present is ready (also when there is none).
  bool AllReady() const;
  // The state of the named condition; false when there is no such condition.
  bool GetConditionState(const std::string& name) const;
  const Map& map() const { return map_; }
  Map& map() { return map_; }

 private:
  Map map_;
};

// The conditions that ReadinessMiddleware put into the request, or an empty set.
ReadinessConditions GetReadinessConditionsFromCtx(const async::Request& request);

// The route name that the router put into the request, or "" before routing.
std::string GetRouteNameFromCtx(const async::Request& request);

// A set of routes mounted together, with middleware for all of them. Plain data: build it on
// one thread, then hand it to RegisterGroup.
class RouteGroup {
 public:
  struct HandlerRoute {
    std::string name;
    std::shared_ptr<async::HttpHandler> handler;  // either this
    async::Handler handler_func;                  // or this
    std::vector<async::Middleware> middleware;     // for this route only
  };
  // Path pattern → method → route.
  using Routes = std::map<std::string, std::map<std::string, HandlerRoute>>;

  // Sets (or replaces) the route of `method` on `pattern`; nothing happens without a handler.
  RouteGroup& WithHandler(const std::string& pattern, const std::string& method, const std::string& name,
                          std::shared_ptr<async::HttpHandler> handler, std::vector<async::Middleware> middleware = {});
  RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method, const std::string& name,
                              async::Handler handler, std::vector<async::Middleware> middleware = {});
  // Appends to the group's middleware.
  RouteGroup& WithMiddleware(std::vector<async::Middleware> middleware);

  // "route group validation error: no routes supplied", or
  // "route group validation error: no handler or handlerFunc for route[<pattern> - <method>]".
  util::Error Validate() const;

  const Routes& routes() const { return handler_routes_; }
  const std::vector<async::Middleware>& middleware() const { return middleware_; }

 private:
  Routes handler_routes_;
  std::vector<async::Middleware> middleware_;
};

// A new, empty group.
std::shared_ptr<RouteGroup> NewRouteGroup();

// As RouteGroup::Validate; a missing group gives "route group validation error: nil object".
util::Error ValidateRouteGroup(const RouteGroup* group);

class Router : public std::enable_shared_from_this<Router> {
 public:
  explicit Router(std::string service_name);

  // Validates the group and mounts it; a validation error is returned and nothing is mounted.
  // Its handlers may block (they are served on the server's worker threads).
  util::Error RegisterGroup(const std::shared_ptr<const RouteGroup>& group);

  // A new condition that is not ready, entered under its name (replacing one of the same name).
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name);

  // Puts the router's conditions into the request's context, then calls `next`.
  async::Handler ReadinessMiddleware(async::Handler next) const;

  // Serves one request.
  void ServeHTTP(async::Request& request, async::Response& response) const;

  // Whether serving `request` may wait: true for the routes of registered groups, false for the
  // health paths and for the router's own 404 and 405 answers.
  bool MayBlock(const async::Request& request) const { return mux_.MayBlock(request); }

  // A handler that serves through this router and keeps it alive.
  async::Handler AsHandler();

  // Starts the HTTP server (async::StartServer) on this router; requests that cannot block are
  // answered on the server's event thread.
  std::unique_ptr<async::Server> ListenAndServe(util::WaitGroup& wg, const std::string& host, int port,
                                                async::ServerOptions options = {});

  // The route names by key (path pattern + "-" + method).
  const std::map<std::string, std::string>& route_names() const { return route_names_; }
  const std::string& service_name() const { return service_name_; }

 private:
  friend util::Result<std::shared_ptr<Router>> NewRouterWithConfig(const std::string&, const std::string&,
                                                                   const std::string&, const std::string&);
  util::Error Mount(const std::shared_ptr<const RouteGroup>& group, bool may_block);
  async::Handler NameMiddleware(async::Handler next) const;

  std::string service_name_;
  Mux mux_;
  std::map<std::string, std::string> route_names_;
  std::shared_ptr<ReadinessConditions> readiness_conditions_;
};

// The router with the health paths "infoz", "livez" and "readyz".
util::Result<std::shared_ptr<Router>> NewRouter(const std::string& service_name);

// The router with the given health paths ("/" is put in front of a path without one). An error
// is "failed to setup health routes: <cause>".
util::Result<std::shared_ptr<Router>> NewRouterWithConfig(const std::string& service_name, const std::string& info_path,
                                                          const std::string& liveness_path,
                                                          const std::string& readiness_path);

}  // namespace quarion::health
