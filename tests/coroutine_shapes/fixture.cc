// Shapes for the coroutine-shape check (scripts/check_coroutine_shapes.sh): every line the check must
// report ends with "// flagged"; every other shape here must pass. Compiled only by the check.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

// The coroutine never suspends at start or at end, so a call runs its whole body before returning.
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// The awaitable is always ready, so co_await never suspends and yields the stored value by moving
// it out.
template <class T>
struct Ready {
  T value;
  bool await_ready() const { return true; }
  void await_suspend(std::coroutine_handle<>) {}
  T await_resume() { return std::move(value); }
};

// Aggregates whose members have non-trivial destructors.
struct Options {
  int timeout = 10;
  std::function<bool(int)> allow;
};
struct Named {
  std::string name;
  std::shared_ptr<int> owner;
};
struct Outer {
  Options options;
  int count = 0;
};
// Trivially destructible aggregates, and a class with a constructor.
struct Point {
  int x = 0;
  int y = 0;
};
class Built {
 public:
  Built(std::string text, int number) : text_(std::move(text)), number_(number) {}

 private:
  std::string text_;
  int number_;
};

// The senders take their argument by const reference or by value and return a ready result at
// once.
Ready<int> send(const Options&) {
  return {1};
}
Ready<int> send_named(Named) {
  return {2};
}
Ready<int> send_outer(const Outer&) {
  return {3};
}
Ready<int> send_point(Point) {
  return {4};
}
Ready<int> send_built(const Built&) {
  return {5};
}
Ready<std::string> text() {
  return {"t"};
}
Ready<Named> named() {
  return {Named{"n", nullptr}};
}
Ready<std::tuple<std::string, int>> pair() {
  return {{"p", 1}};
}
int use(const Named&) {
  return 0;
}

// Each flagged line builds a temporary aggregate with a non-trivially destructible member in the
// same full expression as a co_await.
Task bad_shapes(int timeout) {
  (void)co_await send(Options{.timeout = timeout});                             // flagged
  (void)co_await send_named(Named{"a", nullptr});                               // flagged
  (void)co_await send_outer(Outer{Options{}, 2});                               // flagged
  (void)co_await send_named(Named("p", nullptr));                               // flagged
  // Passing the aggregate to an ordinary call still counts, because the co_await sits in the same
  // expression.
  const int sum = use(Named{"b", nullptr}) + co_await send_point(Point{1, 2});  // flagged
  // Here the co_await result itself becomes a member of a braced aggregate.
  Named own{co_await text(), nullptr};                                          // flagged
  (void)sum;
  (void)own;
}

// These pass because the aggregates are named before the co_await, are trivially destructible like
// Point, or are not aggregates because they have a constructor like Built.
Task fine_shapes(int timeout) {
  Options options{.timeout = timeout};
  (void)co_await send(options);
  Named named_value{"a", nullptr};
  (void)co_await send_named(std::move(named_value));
  (void)co_await send_point(Point{1, 2});
  Point point{co_await send_point(Point{}), 3};
  (void)point;
  (void)co_await send_built(Built("b", 1));
  (void)co_await send_built(Built{"c", 2});
  // A structured binding of a returned tuple builds no braced aggregate temporary.
  auto [first, second] = co_await pair();
  (void)first;
  (void)second;
  Named returned = co_await named();
  (void)returned;
  // An aggregate temporary is allowed when no co_await shares its expression.
  const int outside = use(Named{"d", nullptr});
  (void)outside;
}

// No co_await in these: aggregates anywhere are fine.
int plain() {
  // This is not a coroutine, so the same temporaries are not reported here.
  return use(Named{"e", nullptr}) + static_cast<int>(send(Options{.timeout = 1}).value);
}
