// EventQueue: the X events read off the connection and not yet handled, in the order the server sent them, with
// the user's input read ahead of the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <unordered_map>

#include <xcb/xcb.h>

namespace vop {

using Window = uint32_t;

struct FreeEvent {
    void operator()(xcb_generic_event_t* e) const { std::free(e); }
};
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

// What a client did to a window's life, as its events tell: bits of a mask.
namespace life {
inline constexpr unsigned kMapRequest = 1, kUnmap = 2, kDestroy = 4, kReparent = 8;
inline constexpr unsigned kAny = kMapRequest | kUnmap | kDestroy | kReparent;
}  // namespace life

// Besides the events themselves it counts, per window, those that tell what a client did to the window's life, so
// that a handler can ask at once whether the server has said more about a window since the event in hand: the
// later word is the one that counts.
//
// The keys, buttons and pointer motion wait in a lane of their own, handled first: a client that floods the
// server with requests makes a long queue, and the user's key chord must not wait behind it. Taken early, they act
// on the windows as the user sees them.
class EventQueue {
public:
    struct Taken {
        EventPtr event;
        bool input = false;  // from the input lane, ahead of older events
    };
    // `life` is one of the life bits for the window `about` names, 0 for any other event; `input` puts it in the
    // input lane.
    void push(EventPtr event, unsigned life, Window about, bool input);
    Taken pop();
    // Puts an event taken off the older lane back at its head, to be handled again first.
    void push_front(EventPtr event, unsigned life, Window about);
    bool empty() const { return events_.empty() && input_.empty(); }
    size_t size() const { return events_.size() + input_.size(); }
    // Whether an event about `w`'s life of one of the `kinds` waits here.
    bool has_life_event(Window w, unsigned kinds = life::kAny) const;

private:
    struct Entry {
        EventPtr event;
        unsigned life = 0;
        Window about = 0;
    };
    struct Pending {
        uint32_t count[4] = {};  // by life bit: map requests, unmaps, destructions, reparentings
    };
    std::deque<Entry> events_;
    std::deque<EventPtr> input_;
    std::unordered_map<Window, Pending> pending_;
};

}  // namespace vop
