// Unwinding a set-up of several steps: a guard made after each step that must be undone when a
// later one fails, dismissed once the whole set-up has succeeded and its result has an owner.
//
//     auto *rec = static_cast<Record *>(slab_dcalloc(...));
//     if (!rec) return nullptr;
//     ScopeGuard free_rec([&] { slab_cbcontext_free(rec, ...); });
//     if (step(rec) != 0) return nullptr;   // rec freed here
//     free_rec.dismiss();
//     return rec;
#pragma once

#include <utility>

namespace ruz {

// Runs its callable once when it goes out of scope, unless dismissed first. Neither copied nor
// moved: a guard belongs to the scope that made it. [[nodiscard]]: a guard that is not kept in a
// variable would run at once.
template <class F>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(F undo) : undo_(std::move(undo)) {}
    ~ScopeGuard() {
        if (armed_) undo_();
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    // The set-up succeeded: nothing is undone.
    void dismiss() { armed_ = false; }

private:
    F undo_;
    bool armed_ = true;
};

}  // namespace ruz
