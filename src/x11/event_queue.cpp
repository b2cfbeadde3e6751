// The queue of events read and not yet handled, its input lane, and its count of life events per window.
#include "x11/event_queue.hpp"

#include <algorithm>
#include <bit>

namespace vop {
namespace {
// Maps a one-bit news value to its slot in a Pending count: kDestroy (4) has two trailing zero
// bits, so it lands in slot 2.
unsigned index_of(unsigned bit) { return static_cast<unsigned>(std::countr_zero(bit)); }
}  // namespace

// Input-lane events are never counted in pending_, so has_pending only sees events in the older
// lane.
void EventQueue::push(EventPtr event, unsigned said, Window about, bool input) {
    if (input) {
        input_.push_back(std::move(event));
        return;
    }
    if (said) ++pending_[about].count[index_of(said)];
    events_.push_back({std::move(event), said, about});
}

void EventQueue::push_front(EventPtr event, unsigned said, Window about) {
    if (said) ++pending_[about].count[index_of(said)];
    events_.push_front({std::move(event), said, about});
}

// The input lane drains first, so a key press read after a long backlog is returned before every
// older queued event.
EventQueue::Taken EventQueue::pop() {
    if (!input_.empty()) {
        Taken t{std::move(input_.front()), true};
        input_.pop_front();
        return t;
    }
    if (events_.empty()) return {};
    Entry e = std::move(events_.front());
    events_.pop_front();
    if (e.said) {
        auto it = pending_.find(e.about);
        if (it != pending_.end()) {
            --it->second.count[index_of(e.said)];
            const uint32_t* c = it->second.count;
            // Dropping a window once all its counts reach zero keeps pending_ from growing with
            // every window ever seen.
            if (std::all_of(c, c + news::kKinds, [](uint32_t n) { return n == 0; })) pending_.erase(it);
        }
    }
    return {std::move(e.event), false};
}

bool EventQueue::has_pending(Window w, unsigned kinds) const {
    auto it = pending_.find(w);
    if (it == pending_.end()) return false;
    // Bit i of `kinds` selects count[i], the same slot index_of gives that bit.
    for (unsigned i = 0; i < news::kKinds; ++i) {
        if ((kinds & (1u << i)) && it->second.count[i] > 0) return true;
    }
    return false;
}

}  // namespace vop
