// EventQueue: the X events read off the connection and not yet handled, in the order the server sent them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include <xcb/xcb.h>

namespace vop {

using Window = uint32_t;

struct FreeEvent {
    void operator()(xcb_generic_event_t* e) const { std::free(e); }
};
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

// Besides the events themselves it counts, per window, those that tell what a client did to the window's life
// (a map request, an unmap, a destruction, a reparenting), so that a handler can ask at once whether the server
// has said more about a window since the event in hand: the later word is the one that counts.
class EventQueue {
public:
    // `life` names the window whose life the event is about, none for any other event.
    void push(EventPtr event, std::optional<Window> life);
    EventPtr pop();
    bool empty() const { return events_.empty(); }
    size_t size() const { return events_.size(); }
    // Whether an event about `w`'s life waits here.
    bool has_life_event(Window w) const { return life_.count(w) > 0; }

private:
    struct Entry {
        EventPtr event;
        std::optional<Window> life;
    };
    std::deque<Entry> events_;
    std::unordered_map<Window, uint32_t> life_;  // window → how many of its life events wait
};

}  // namespace vop
