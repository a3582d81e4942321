// The recycle operations that record kinds register at start-up, kept in
// the order of their record kinds. Apart from the retention thread, so a
// kind that registers does not bring the thread into a program that only
// links the kind.
#include <algorithm>
#include <mutex>

#include "core/retention/retention.h"

namespace tlx {

namespace {

struct RegisteredOperation {
    int32_t kind;
    std::string name;
    RecycleOperation op;
};

struct Registry {
    std::mutex mu;
    std::vector<RegisteredOperation> ops;  // sorted by kind, stable
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void register_recycle_operation(int32_t kind, const std::string& name, RecycleOperation op) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto at = std::upper_bound(r.ops.begin(), r.ops.end(), kind,
                               [](int32_t k, const RegisteredOperation& o) { return k < o.kind; });
    r.ops.insert(at, RegisteredOperation{kind, name, std::move(op)});
}

std::vector<std::string> recycle_operation_names() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    std::vector<std::string> names;
    for (const RegisteredOperation& o : r.ops) names.push_back(o.name);
    return names;
}

void run_recycle_operations(int64_t cutoff) {
    std::vector<RecycleOperation> ops;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        for (const RegisteredOperation& o : r.ops) ops.push_back(o.op);
    }
    for (const RecycleOperation& op : ops) {
        try {
            op(cutoff);
        } catch (...) {
            // Each kind logs its own failures; the others still run.
        }
    }
}

}  // namespace tlx
