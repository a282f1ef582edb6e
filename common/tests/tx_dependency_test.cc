/*
 * Drives TransactionList<FakeCommands> through scripted scenarios of adds, queues, starts and
 * finishes. After each step it checks the reported state, a new transaction's predecessor count,
 * the submissions a started transaction carries and which transactions a finish makes ready.
 * ScenarioRunner maps scenario numbers to the list's Index values and remembers every key it
 * submitted. That lets it confirm a drained list keeps no key state or weak group. Further tests
 * cover the head and tail of a first transaction's keys, submission index assignment,
 * duplicate-queue warnings, the panic on queueing a waiting transaction and the trace when a
 * transaction becomes ready.
 */
#include "sollan_common/tx/dependency.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "tx_doubles.h"

namespace sollan_common::tx {
namespace {

using doubles::FakeCommands;
using doubles::Key;
using State = PendingTransactionState;
using List = TransactionList<FakeCommands>;

// One step of a scenario. Transactions are numbered by the add step that submitted them (0, 1, ...);
// a merged submission gets the number of the transaction that took it in.
struct Step {
  // `op` decides which of the other fields a step uses; the rest keep their defaults.
  enum class Op { Add, Queue, Start, Finish, Run } op;
  std::string keys;                   // Add: the submitted work, e.g. "+S5" or "S1 W2"
  int transaction = -1;               // Queue, Start, Finish, Run: which transaction; Add: merged into
  State state = State::ReadyToQueue;  // Add: the reported state
  std::uint64_t waiting_on = 0;       // Add: the new transaction's count of predecessors
  std::vector<int> operations;        // Start: the submissions the started work carries
  std::set<int> ready;                // Finish, Run: the transactions that became ready
};

// By default a new transaction is expected to be ready at once with no predecessors.
Step add(std::string keys, State state = State::ReadyToQueue, std::uint64_t waiting_on = 0) {
  return {.op = Step::Op::Add, .keys = std::move(keys), .state = state, .waiting_on = waiting_on};
}
// A merge step checks only the state and the target index; the combined path does not check
// waiting_on.
Step merge(std::string keys, int into, State state) {
  return {.op = Step::Op::Add, .keys = std::move(keys), .transaction = into, .state = state};
}
Step queue(int transaction) {
  return {.op = Step::Op::Queue, .transaction = transaction};
}
Step start(int transaction, std::vector<int> operations) {
  return {.op = Step::Op::Start, .transaction = transaction, .operations = std::move(operations)};
}
Step finish(int transaction, std::set<int> ready) {
  return {.op = Step::Op::Finish, .transaction = transaction, .ready = std::move(ready)};
}
// Queue, start and finish.
Step run(int transaction, std::set<int> ready) {
  return {.op = Step::Op::Run, .transaction = transaction, .ready = std::move(ready)};
}

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// Applies a scenario's steps in order against one list, translating scenario numbers into indices
// through `indices_`.
class ScenarioRunner {
 public:
  explicit ScenarioRunner(const Scenario& scenario) : scenario_(scenario) {}

  void run() {
    for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << scenario_.name << ", step " << i);
      apply(scenario_.steps[i]);
    }
    // The leftover checks run only when every transaction has finished, so key state or weak
    // groups still present then are leaks.
    if (list_.transactions().empty()) {
      // Nothing unfinished: no key keeps an order and no weak group survives.
      for (const Key& key : keys_) EXPECT_EQ(list_.key_state(key), nullptr) << debug::debug(key);
      EXPECT_EQ(list_.weak_group_count(), 0u);
    }
  }

 private:
  void apply(const Step& step) {
    switch (step.op) {
      case Step::Op::Add:
        return add(step);
      case Step::Op::Queue:
        // A failed ASSERT here returns from `apply` only, so the following steps still run and may
        // fail too.
        ASSERT_TRUE(list_.set_transaction_queued(index(step.transaction)));
        return;
      case Step::Op::Start:
        EXPECT_EQ(list_.start_transaction(index(step.transaction)).operations, step.operations);
        return;
      case Step::Op::Finish:
        EXPECT_EQ(numbers(list_.finish_transaction(index(step.transaction))), step.ready);
        return;
      case Step::Op::Run:
        ASSERT_TRUE(list_.set_transaction_queued(index(step.transaction)));
        // Run ignores the started operations; only the ready set after finishing is checked.
        list_.start_transaction(index(step.transaction));
        EXPECT_EQ(numbers(list_.finish_transaction(index(step.transaction))), step.ready);
        return;
    }
  }

  void add(const Step& step) {
    // Every add, merged or not, pushes one entry onto `indices_`, so its size is the next scenario
    // number.
    const int number = static_cast<int>(indices_.size());
    // The number is given to parse, and the operations lists checked by start steps are made of
    // these numbers.
    FakeCommands commands = FakeCommands::parse(step.keys, number);
    for (const auto& relationship : commands.relationships) keys_.push_back(relationship.key);
    const std::size_t before = list_.transactions().size();
    const AddTransactionResult result = list_.add_transaction(std::move(commands));
    // States are compared through their debug text so a mismatch prints readable names.
    EXPECT_EQ(debug::debug(result.state), debug::debug(step.state));
    if (step.transaction >= 0) {
      EXPECT_EQ(result.kind, AddTransactionResult::Kind::Combined);
      EXPECT_EQ(result.index, index(step.transaction));
      // Combining must not create a new transaction.
      EXPECT_EQ(list_.transactions().size(), before);
    } else {
      EXPECT_EQ(result.kind, AddTransactionResult::Kind::Created);
      ASSERT_NE(list_.transactions().get(result.index), nullptr);
      EXPECT_EQ(list_.transactions().get(result.index)->waiting_on, step.waiting_on);
    }
    indices_.push_back(result.index);
  }

  // at() throws on a number no add step has produced yet.
  Index index(int number) const { return indices_.at(static_cast<std::size_t>(number)); }

  // Linear reverse lookup that stops at the first match. A merged submission shares its target's
  // index, so it maps back to the number of the transaction that took it in.
  std::set<int> numbers(const ReadySet& ready) const {
    std::set<int> out;
    for (const Index index : ready) {
      for (std::size_t n = 0; n < indices_.size(); ++n) {
        if (indices_[n] == index) {
          out.insert(static_cast<int>(n));
          break;
        }
      }
    }
    return out;
  }

  // Held by reference, so the scenario must outlive the runner, as the temporary in the loop below
  // does.
  const Scenario& scenario_;
  List list_;
  std::vector<Index> indices_;
  std::vector<Key> keys_;
};

TEST(TransactionList, OrdersAndReleasesTransactions) {
  const State waiting = State::WaitingForDependencies;
  // Example, "weak after strong": both W1 transactions wait on the S1 holder, so finishing 0
  // readies {1, 2} together. In "waits through a group", W1 S2 counts two predecessors, the S1 S2
  // transaction once for each key kind.
  const Scenario scenarios[] = {
      {"fresh keys", {add("S1 S2"), run(0, {})}},
      {"no keys at all", {add(""), add(""), run(1, {}), run(0, {})}},
      {"strong chain",
       {add("S1"), add("S1", waiting, 1), add("S1", waiting, 1), run(0, {1}), run(1, {2}), run(2, {})}},
      {"sharing two keys waits once", {add("S1 S2"), add("S1 S2 S3", waiting, 1), run(0, {1}), run(1, {})}},
      {"same keys but not combinable", {add("S1 S2"), add("S1 S2", waiting, 1), run(0, {1}), run(1, {})}},
      {"keys shared several times",
       {add("S1 S2 S3"), add("S1 S2", waiting, 1), add("S2 S3", waiting, 2), add("W1 W3", waiting, 2),
        run(0, {1}), run(1, {2}), run(2, {3}), run(3, {})}},
      {"waits through a group and directly on one predecessor",
       {add("S1 S2"), add("W1 S2", waiting, 2), add("W1", waiting, 1), run(0, {1, 2}), run(2, {}),
        run(1, {})}},
      {"merge into a ready transaction",
       {add("+S5"), merge("+S5", 0, State::ReadyToQueue), merge("+S5", 0, State::ReadyToQueue), queue(0),
        start(0, {0, 1, 2}), finish(0, {})}},
      {"merge into a queued transaction",
       {add("+S5"), queue(0), merge("+S5", 0, State::Queued), start(0, {0, 1}), finish(0, {})}},
      {"merge into a waiting transaction",
       {add("S5"), add("+S5", waiting, 1), merge("+S5", 1, waiting), run(0, {1}), queue(1), start(1, {1, 2}),
        finish(1, {})}},
      {"no merge into a running transaction",
       {add("+S5"), queue(0), start(0, {0}), add("+S5", waiting, 1), finish(0, {1}), run(1, {})}},
      {"no merge when the keys differ",
       {add("+S5"), add("+S5 S6", waiting, 1), add("+S5", waiting, 1), run(0, {1}), run(1, {2}), run(2, {})}},
      {"weak only work is never merged",
       {add("+W1"), add("+W1"), add("S1", waiting, 1), run(1, {}), run(0, {2}), run(2, {})}},
      {"strong after a weak group, group finishing in order",
       {add("W1"), add("W1"), add("S1", waiting, 1), run(0, {}), run(1, {2}), run(2, {})}},
      {"weak after strong",
       {add("S1"), add("W1", waiting, 1), add("W1", waiting, 1), run(0, {1, 2}), run(2, {}), run(1, {})}},
      {"weak joins a ready group while members run",
       {add("W1"), add("W1"), run(0, {}), add("W1"), add("S1", waiting, 1), run(1, {}), run(2, {3}),
        run(3, {})}},
      {"a merged transaction keeps its place on its weak keys",
       {add("+S5 W1"), add("W1"), merge("+S5 W1", 0, State::ReadyToQueue), add("S1", waiting, 1), run(0, {}),
        run(1, {3}), run(3, {})}},
      {"a new weak group after a spent one",
       {add("W1"), run(0, {}), add("W1"), add("S1", waiting, 1), run(1, {2}), run(2, {})}},
      {"entries of one directory are independent keys",
       {add("S1/a"), add("S1/b"), add("W1"), add("S1/a", waiting, 1), run(0, {3}), run(3, {}), run(1, {}),
        run(2, {})}},
  };
  for (const Scenario& scenario : scenarios) ScenarioRunner(scenario).run();
}

// The strong key's head and tail are the transaction itself, while the weak key's head is a group
// pointer rather than a strong one. That group is the only weak group, and the first transaction
// gets submission index 0.
TEST(TransactionList, AFirstTransactionHeadsItsKeys) {
  List list;
  const AddTransactionResult result = list.add_transaction(FakeCommands::parse("S1 W2", 0));
  EXPECT_EQ(result.kind, AddTransactionResult::Kind::Created);
  EXPECT_EQ(result.state, State::ReadyToQueue);
  const KeyedTransactionState* strong_key = list.key_state(doubles::inode_key(1));
  ASSERT_NE(strong_key, nullptr);
  EXPECT_EQ(strong_key->head, TransactionPointer::strong(result.index));
  EXPECT_EQ(strong_key->tail, TransactionPointer::strong(result.index));
  const KeyedTransactionState* weak_key = list.key_state(doubles::inode_key(2));
  ASSERT_NE(weak_key, nullptr);
  ASSERT_TRUE(weak_key->head && !weak_key->head->is_strong());
  EXPECT_EQ(weak_key->head, weak_key->tail);
  EXPECT_EQ(list.weak_group_count(), 1u);
  EXPECT_EQ(list.transactions().get(result.index)->submission_index, TransactionSubmissionIndex{0});
}

// The merged second add gets no submission index of its own, so the S6 transaction, though the
// third add, receives index 1 when queued.
TEST(TransactionList, HandsOutSubmissionIndicesOnlyToNewTransactions) {
  List list;
  const Index first = list.add_transaction(FakeCommands::parse("+S5", 0)).index;
  list.add_transaction(FakeCommands::parse("+S5", 1));
  const Index second = list.add_transaction(FakeCommands::parse("S6", 2)).index;
  EXPECT_EQ(list.set_transaction_queued(first), TransactionSubmissionIndex{0});
  EXPECT_EQ(list.set_transaction_queued(second), TransactionSubmissionIndex{1});
}

// Each repeated queue attempt returns nullopt and logs one warning naming the current state,
// Queued or Running. The state itself stays Running.
TEST(TransactionList, WarnsOnceForEachDuplicateQueueAttempt) {
  log::LogCapture capture;
  List list;
  const Index index = list.add_transaction(FakeCommands::parse("+S5", 0)).index;
  ASSERT_EQ(list.set_transaction_queued(index), TransactionSubmissionIndex{0});
  EXPECT_EQ(list.set_transaction_queued(index), std::nullopt);
  list.start_transaction(index);
  EXPECT_EQ(list.set_transaction_queued(index), std::nullopt);
  EXPECT_EQ(list.transactions().get(index)->state, State::Running);
  EXPECT_EQ(capture.lines(),
            (std::vector<log::LogCapture::Line>{
                {log::Level::Warn, "sollan_common::tx::dependency",
                 "Transaction Index(1, 0) already in Queued state, skipping duplicate queue attempt. Nonce: "
                 "TransactionSubmissionIndex { inner: 0 }, affected_keys: {Strong((InodeId(0x5), None))}"},
                {log::Level::Warn, "sollan_common::tx::dependency",
                 "Transaction Index(1, 0) already in Running state, skipping duplicate queue attempt. Nonce: "
                 "TransactionSubmissionIndex { inner: 0 }, affected_keys: {Strong((InodeId(0x5), None))}"},
            }));
}

// Two S1/a submissions conflict, so the second waits. Queueing it must panic with the exact
// message, and starting it must panic too.
TEST(TransactionList, RefusesToQueueAWaitingTransaction) {
  List list;
  list.add_transaction(FakeCommands::parse("S1/a", 0));
  const Index waiting = list.add_transaction(FakeCommands::parse("S1/a", 1)).index;
  try {
    list.set_transaction_queued(waiting);
    FAIL() << "a waiting transaction was queued";
  } catch (const Panic& stop) {
    EXPECT_STREQ(
        stop.what(),
        "Attempted to queue transaction Index(2, 0) with nonce TransactionSubmissionIndex { inner: 1 } but "
        "it was in WaitingForDependencies state. Transaction details: waiting_on=1, "
        "affected_keys={Strong((InodeId(0x1), Some(DirectoryEntryName(\"a\"))))}");
  }
  EXPECT_THROW(list.start_transaction(waiting), Panic);
}

// Nothing is logged while adding; the only trace comes from finishing the S7 transaction, which
// makes the W7 transaction (nonce 1) ready to queue.
TEST(TransactionList, TracesATransactionThatBecomesReady) {
  log::LogCapture capture;
  List list;
  const Index first = list.add_transaction(FakeCommands::parse("S7", 0)).index;
  list.add_transaction(FakeCommands::parse("W7", 1));
  EXPECT_TRUE(capture.lines().empty());
  list.set_transaction_queued(first);
  list.start_transaction(first);
  list.finish_transaction(first);
  EXPECT_EQ(capture.lines(),
            (std::vector<log::LogCapture::Line>{
                {log::Level::Trace, "sollan_common::tx::transaction",
                 "Transaction TransactionSubmissionIndex { inner: 1 }/Some(UncombineableCommands { "
                 "operations: [1] }) had all dependencies completed, and is ready to queue"},
            }));
}

}  // namespace
}  // namespace sollan_common::tx
