// OwnEchoes: the events vop's own requests made, each known by the sequence number of the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace vop {

using Window = uint32_t;

// An event carries the sequence number of the last request of vop's that the server had processed when it
// made it. One that vop's own request made (an UnmapWindow, or a ReparentWindow, which unmaps a mapped window
// on the way) carries that request's number; one a client's request made carries another (its requests are not
// vop's). A count could not tell the two apart: an unmap of a window its client had already unmapped makes no
// event at all. Entries are kept by window id, not by vop's record of the window, so a window managed again
// meanwhile cannot take the echo for its client's.
class OwnEchoes {
public:
    // vop sent request `sequence`, which may make such an event about `w`.
    void sent(Window w, uint32_t sequence);
    // Any event read, by its full sequence number: every request before it has made all its events by now.
    void saw(uint32_t sequence);
    // Whether vop's own request made the event about `w` with full sequence number `sequence`.
    bool holds(Window w, uint32_t sequence) const;
    // The same, and it is taken off, so that a second such event of the same request is the client's.
    bool absorb(Window w, uint32_t sequence);
    // vop's requests about `w` whose events are still to come.
    size_t awaited(Window w) const;
    size_t size() const { return pending_.size(); }

private:
    std::deque<std::pair<uint32_t, Window>> pending_;  // (sequence, window), oldest first
};

}  // namespace vop
