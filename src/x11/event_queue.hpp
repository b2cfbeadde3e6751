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

// What a client's event says, as bits of a mask: what it did to a window's life, and requests of which only the
// last counts (a window to activate, a desktop to show, a managed window's wish of geometry, which vop answers
// with the geometry it has).
namespace news {
inline constexpr unsigned kMapRequest = 1, kUnmap = 2, kDestroy = 4, kReparent = 8;
inline constexpr unsigned kLife = kMapRequest | kUnmap | kDestroy | kReparent;
inline constexpr unsigned kActivation = 16, kDesktop = 32, kConfigure = 64;
inline constexpr unsigned kKinds = 7;
}  // namespace news

// Besides the events themselves it counts, per window, those that tell what a client did to the window's life or
// asked of it, so that a handler can ask at once whether the client has said more since the event in hand: the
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
    // `said` is one of the news bits for the window `about` names (0 for a request about no window), 0 for any
    // other event; `input` puts it in the input lane.
    void push(EventPtr event, unsigned said, Window about, bool input);
    Taken pop();
    // Puts an event taken off the older lane back at its head, to be handled again first.
    void push_front(EventPtr event, unsigned said, Window about);
    bool empty() const { return events_.empty() && input_.empty(); }
    size_t size() const { return events_.size() + input_.size(); }
    // Whether an event about `w` of one of the `kinds` waits here.
    bool has_pending(Window w, unsigned kinds = news::kLife) const;

private:
    struct Entry {
        EventPtr event;
        unsigned said = 0;
        Window about = 0;
    };
    struct Pending {
        uint32_t count[news::kKinds] = {};  // by news bit
    };
    std::deque<Entry> events_;
    std::deque<EventPtr> input_;
    std::unordered_map<Window, Pending> pending_;
};

}  // namespace vop
