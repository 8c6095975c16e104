/*
 * Builds the health router. RouteGroups are validated and then mounted on a Mux, with each handler
 * wrapped in three layers: the route-name middleware, the group's middleware and the route's own.
 * Readiness conditions live in one shared map. The readiness middleware hands that map to each
 * request of the health group, and the health handler reads it from there. The health group is
 * mounted as not blocking and registered groups as blocking. ListenAndServe gives that choice to
 * the server.
 */
#include "health/router.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "util/format.h"

namespace quarion::health {

const util::Error& ErrRouteGroupValidation() {
  // A function-local static is made once, even under concurrent first calls, and every caller gets
  // the same object to wrap.
  static const util::Error err = util::Error::New("route group validation error");
  return err;
}

namespace {

util::Error ValidationError(const std::string& what) {
  // The result still wraps ErrRouteGroupValidation while its text adds the detail, e.g. "route
  // group validation error: no routes supplied".
  return util::WrapText(ErrRouteGroupValidation(), ErrRouteGroupValidation().Text() + ": " + what);
}

std::string PreparePath(const std::string& path) {
  // "infoz" becomes "/infoz", "/infoz" stays, and "" becomes "/".
  if (!path.empty() && path[0] == '/') return path;
  return "/" + path;
}

// Wraps `h` so that the first middleware of `chain` is the outermost.
async::Handler Chain(const std::vector<async::Middleware>& chain, async::Handler h) {
  // Wrapping from the last middleware backwards makes {A, B} over h give A(B(h)), so A sees the
  // request first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Serves the three health paths.
class HealthHandler {
 public:
  explicit HealthHandler(std::string service_name) : service_name_(std::move(service_name)) {}

  void Info(async::Request& req, async::Response& res) const {
    nlohmann::ordered_json conditions = nlohmann::ordered_json::object();
    // A request that did not pass the readiness middleware sees an empty set, and
    // "readiness_conditions" is then an empty object.
    const ReadinessConditions conds = GetReadinessConditionsFromCtx(req);
    for (const auto& [name, cond] : conds.map()) {
      conditions[name] = cond->GetConditionState();
    }
    nlohmann::ordered_json body;
    body["service_name"] = service_name_;
    body["readiness_conditions"] = std::move(conditions);
    // The text is made before any header is set, so a failed dump leaves a 500 without a
    // Content-Type.
    std::string text;
    try {
      text = body.dump();
    } catch (const nlohmann::json::exception&) {
      res.status = 500;  // a name that is not valid UTF-8
      res.body.clear();
      return;
    }
    res.headers.Set("Content-Type", "application/json");
    res.status = 200;
    res.body = std::move(text);
  }

  void Liveness(async::Request&, async::Response& res) const { res.status = 200; }

  void Readiness(async::Request& req, async::Response& res) const {
    const ReadinessConditions conds = GetReadinessConditionsFromCtx(req);
    for (const auto& [name, cond] : conds.map()) {
      // The first condition that is not ready ends with a 500. With no conditions at all the
      // answer is 200.
      if (!cond->GetConditionState()) {
        res.status = 500;
        res.body.clear();
        return;
      }
    }
    res.status = 200;
  }

 private:
  std::string service_name_;
};

}  // namespace

void ReadinessCondition::SetConditionState(bool ready) {
  // The exclusive lock here shuts out readers, while GetConditionState's shared lock lets readers
  // run side by side.
  std::unique_lock lock(lock_);
  is_ready_ = ready;
}

bool ReadinessCondition::GetConditionState() const {
  std::shared_lock lock(lock_);
  return is_ready_;
}

bool ReadinessConditions::AllReady() const {
  for (const auto& [name, cond] : map_) {
    if (!cond->GetConditionState()) return false;
  }
  return true;
}

bool ReadinessConditions::GetConditionState(const std::string& name) const {
  auto it = map_.find(name);
  return it != map_.end() && it->second->GetConditionState();
}

ReadinessConditions GetReadinessConditionsFromCtx(const async::Request& request) {
  auto* p = request.ContextValue<std::shared_ptr<const ReadinessConditions>>(kReadinessConditionsKey);
  // A missing entry or a null pointer gives an empty set. Otherwise the map is copied, but its
  // entries point at the same conditions, so their states are the live ones.
  if (!p || !*p) return ReadinessConditions();
  return **p;
}

std::string GetRouteNameFromCtx(const async::Request& request) {
  auto* p = request.ContextValue<std::string>(kRouteNameKey);
  return p ? *p : std::string();
}

RouteGroup& RouteGroup::WithHandler(const std::string& pattern, const std::string& method, const std::string& name,
                                    std::shared_ptr<async::HttpHandler> handler,
                                    std::vector<async::Middleware> middleware) {
  // A null handler is dropped without an error. A group that got only null handlers therefore
  // fails Validate with "no routes supplied".
  if (!handler) return *this;
  // This replaces any earlier route for the same pattern and method, together with its middleware.
  handler_routes_[pattern][method] = HandlerRoute{name, std::move(handler), nullptr, std::move(middleware)};
  return *this;
}

RouteGroup& RouteGroup::WithHandlerFunc(const std::string& pattern, const std::string& method, const std::string& name,
                                        async::Handler handler, std::vector<async::Middleware> middleware) {
  if (!handler) return *this;
  handler_routes_[pattern][method] = HandlerRoute{name, nullptr, std::move(handler), std::move(middleware)};
  return *this;
}

RouteGroup& RouteGroup::WithMiddleware(std::vector<async::Middleware> middleware) {
  for (auto& m : middleware) middleware_.push_back(std::move(m));
  return *this;
}

util::Error RouteGroup::Validate() const {
  if (handler_routes_.empty()) return ValidationError("no routes supplied");
  for (const auto& [pattern, methods] : handler_routes_) {
    for (const auto& [method, route] : methods) {
      // Validation stops at the first such route, in ascending pattern order and then method
      // order.
      if (!route.handler && !route.handler_func) {
        return ValidationError(
            util::Sprintf("no handler or handlerFunc for route[%s - %s]", pattern.c_str(), method.c_str()));
      }
    }
  }
  return {};
}

std::shared_ptr<RouteGroup> NewRouteGroup() { return std::make_shared<RouteGroup>(); }

util::Error ValidateRouteGroup(const RouteGroup* group) {
  if (!group) return ValidationError("nil object");
  return group->Validate();
}

Router::Router(std::string service_name)
    : service_name_(std::move(service_name)), readiness_conditions_(std::make_shared<ReadinessConditions>()) {}

// Routes of registered groups may block, so the server runs them on worker threads.
util::Error Router::RegisterGroup(const std::shared_ptr<const RouteGroup>& group) { return Mount(group, true); }

util::Error Router::Mount(const std::shared_ptr<const RouteGroup>& group, bool may_block) {
  // Validation comes before any Handle call, so an invalid group mounts nothing. A valid one
  // replaces routes of earlier groups that have the same pattern and method.
  if (util::Error err = ValidateRouteGroup(group.get())) return err;
  for (const auto& [pattern, methods] : group->routes()) {
    for (const auto& [method, route] : methods) {
      async::Handler h;
      if (route.handler) {
        std::shared_ptr<async::HttpHandler> obj = route.handler;
        // The lambda holds the handler object by shared pointer and so keeps it alive as long as
        // the route exists.
        h = [obj](async::Request& req, async::Response& res) { obj->ServeHTTP(req, res); };
      } else {
        h = route.handler_func;
      }
      // Route middleware is wrapped first and so sits innermost. The name middleware wraps last,
      // so the route name is in the context before any other middleware runs.
      h = Chain(route.middleware, std::move(h));
      h = Chain(group->middleware(), std::move(h));
      h = NameMiddleware(std::move(h));
      mux_.Handle(method, pattern, std::move(h), may_block);
      // For example, "/infoz-GET". This is the same key that NameMiddleware builds from the
      // matched pattern and the method, and an unnamed route uses the key as its name.
      std::string key = pattern + "-" + method;
      route_names_[key] = route.name.empty() ? key : route.name;
    }
  }
  return {};
}

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  auto cond = std::make_shared<ReadinessCondition>(name);
  // An entry with the same name is replaced. A pointer returned earlier stays usable, but its
  // condition no longer counts for readiness.
  readiness_conditions_->map()[name] = cond;
  return cond;
}

async::Handler Router::ReadinessMiddleware(async::Handler next) const {
  // The shared map itself is captured, not a copy, so conditions added after mounting still reach
  // requests.
  std::shared_ptr<const ReadinessConditions> conds = readiness_conditions_;
  return [conds, next = std::move(next)](async::Request& req, async::Response& res) {
    req.context[kReadinessConditionsKey] = conds;
    next(req, res);
  };
}

async::Handler Router::NameMiddleware(async::Handler next) const {
  // The names are complete once the router serves; the router outlives its routes.
  const auto* names = &route_names_;
  return [names, next = std::move(next)](async::Request& req, async::Response& res) {
    // Without a matched pattern no name is put into the context.
    if (!req.route_pattern.empty()) {
      std::string key = req.route_pattern + "-" + req.method;
      auto it = names->find(key);
      req.context[kRouteNameKey] = it != names->end() ? it->second : key;
    }
    next(req, res);
  };
}

void Router::ServeHTTP(async::Request& request, async::Response& response) const {
  mux_.ServeHTTP(request, response);
}

async::Handler Router::AsHandler() {
  // shared_from_this needs the router to be held by a shared_ptr, as NewRouterWithConfig makes it.
  auto self = shared_from_this();
  return [self](async::Request& req, async::Response& res) { self->ServeHTTP(req, res); };
}

std::unique_ptr<async::Server> Router::ListenAndServe(util::WaitGroup& wg, const std::string& host, int port,
                                                      async::ServerOptions options) {
  // A caller's own predicate is kept, and only a missing one is filled in with the router's
  // MayBlock.
  if (!options.may_block) {
    auto self = shared_from_this();
    options.may_block = [self](const async::Request& req) { return self->MayBlock(req); };
  }
  return async::StartServer(wg, host, port, AsHandler(), options);
}

util::Result<std::shared_ptr<Router>> NewRouter(const std::string& service_name) {
  return NewRouterWithConfig(service_name, "infoz", "livez", "readyz");
}

util::Result<std::shared_ptr<Router>> NewRouterWithConfig(const std::string& service_name, const std::string& info_path,
                                                          const std::string& liveness_path,
                                                          const std::string& readiness_path) {
  auto router = std::make_shared<Router>(service_name);
  auto h = std::make_shared<HealthHandler>(service_name);
  // The raw pointer is used only while Mount chains the handlers, on this router, so the
  // middleware does not hold the router.
  Router* r = router.get();
  auto group = NewRouteGroup();
  group->WithMiddleware({[r](async::Handler next) { return r->ReadinessMiddleware(std::move(next)); }});
  // The pattern gets the leading slash, but the route name is the path as given, e.g. "infoz".
  group->WithHandlerFunc(PreparePath(info_path), "GET", info_path,
                         [h](async::Request& q, async::Response& s) { h->Info(q, s); });
  group->WithHandlerFunc(PreparePath(liveness_path), "GET", liveness_path,
                         [h](async::Request& q, async::Response& s) { h->Liveness(q, s); });
  group->WithHandlerFunc(PreparePath(readiness_path), "GET", readiness_path,
                         [h](async::Request& q, async::Response& s) { h->Readiness(q, s); });
  // The health answers never wait, so they are served without a worker thread.
  if (util::Error err = router->Mount(group, false)) {
    return util::Wrap(err, "failed to setup health routes");
  }
  return router;
}

}  // namespace quarion::health
