// The queue of events read and not yet handled, with its count of life events per window.
#include "x11/event_queue.hpp"

namespace vop {

void EventQueue::push(EventPtr event, std::optional<Window> life) {
    if (life) ++life_[*life];
    events_.push_back({std::move(event), life});
}

EventPtr EventQueue::pop() {
    if (events_.empty()) return nullptr;
    Entry e = std::move(events_.front());
    events_.pop_front();
    if (e.life) {
        auto it = life_.find(*e.life);
        if (it != life_.end() && --it->second == 0) life_.erase(it);
    }
    return std::move(e.event);
}

}  // namespace vop
