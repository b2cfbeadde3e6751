// Raising: the windows vop keeps on top go above the rest of its managed windows and the docks, and no
// higher, so that menus, tooltips and notifications over them stay in sight.
#include "core/raise.hpp"

#include "core/window_manager.hpp"
#include "logging.hpp"
#include "x11/wm_requests.hpp"

#include <algorithm>
#include <memory>

namespace vop {
namespace {
constexpr const char* kTarget = "vop::x11::events";
// A redo refused in turn is redone again, this many times in a row at most.
constexpr uint8_t kMaxRedos = 3;

// Bottom to top, per shown workspace: its floating windows in list order, then its fullscreen window, then
// that window's transients (its dialogs), tiled ones first.
std::vector<Window> raise_order(const WindowManager& wm) {
    std::vector<Window> out;
    for (const Monitor& m : wm.monitors) {
        const Workspace& ws = wm.workspaces[m.workspace];
        const std::optional<Window> fullscreen = wm.fullscreen_on(m.workspace);
        const std::vector<Window> over = fullscreen ? wm.dialogs_of(*fullscreen) : std::vector<Window>{};
        for (Window w : ws.floating) {
            if (w == fullscreen || !wm.windows.count(w) || std::find(over.begin(), over.end(), w) != over.end()) continue;
            out.push_back(wm.top_level(w));
        }
        if (fullscreen) out.push_back(wm.top_level(*fullscreen));
        for (Window w : over) out.push_back(wm.top_level(w));
    }
    // One its client is changing (the news still queued) may lie anywhere, above a menu even: what went above it
    // would go there too. Its news places it again.
    std::erase_if(out, [&](Window top) { return !wm.in_stacking_layer(top); });
    return out;
}

}  // namespace

std::optional<Window> topmost_in_layer(std::span<const Window> stack, const std::function<bool(Window)>& in_layer,
                                       std::span<const Window> except) {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (in_layer(*it) && std::find(except.begin(), except.end(), *it) == except.end()) return *it;
    }
    return std::nullopt;
}

std::vector<Restack> plan_raise(std::span<const Window> stack, std::span<const Window> wanted,
                                const std::function<bool(Window)>& in_layer) {
    std::vector<Window> now(stack.begin(), stack.end());  // as it will be after the restacks so far
    auto at = [&](Window w) { return std::find(now.begin(), now.end(), w); };
    std::vector<Window> done;
    std::vector<Restack> out;
    std::optional<Window> below = topmost_in_layer(stack, in_layer, wanted);
    for (Window w : wanted) {
        if (std::find(done.begin(), done.end(), w) != done.end()) continue;
        auto it = at(w);
        if (it == now.end()) continue;  // not a child of the root
        done.push_back(w);
        // Nothing to go above, or above it already: it stays, over whatever lies between.
        if (!below || at(*below) < it) {
            below = w;
            continue;
        }
        now.erase(it);
        now.insert(at(*below) + 1, w);
        out.push_back({w, *below});
        below = w;
    }
    return out;
}

bool WindowManager::in_stacking_layer(Window w) const {
    const Window client = frame_manager.client_for_frame(w).value_or(w);
    // A window whose client has since withdrawn, destroyed, moved or mapped it (the news is still queued) may
    // lie anywhere, above a menu even: it is no mark to place others by.
    if (connection->events.has_pending(client)) return false;
    return windows.count(client) > 0 || docks.count(client) > 0;
}

XResult<bool> WindowManager::refresh_stacking() {
    if (!x11::stacking_known(*connection)) return false;
    // Read afresh, the order comes with the outcome of every restack sent before: a refused one left its window
    // where it was (a new one on top of every menu), and is redone before anything goes above it.
    auto refused = connection->refused_restacks(connection->stack.read_at());
    if (!refused.empty()) VOP_TRY(redo_refused(std::move(refused)));
    return x11::stacking_known(*connection);
}

XResult<void> WindowManager::redo_refused(std::vector<RefusedRestack> refused) {
    // Read under the grab, the order is the server's as it is: what is placed against it is not refused again
    // for a sibling gone meanwhile. Each round redoes the last one's refusals, kMaxRedos rounds in a row at most.
    std::unique_ptr<ServerGrab> grab;
    while (!refused.empty()) {
        std::vector<SentRestack> again;
        for (const RefusedRestack& r : refused) {
            const SentRestack& s = r.restack;
            if (r.refusal == Refusal::WindowGone) {
                log::trace(kTarget, "Restack of window {} dropped, the window is gone: {}", s.window, r.error);
                continue;
            }
            log::debug(kTarget, "Restack of window {} {} {} failed: {}", s.window, s.above ? "above" : "below",
                       s.sibling, r.error);
            if (r.refusal != Refusal::SiblingGone) continue;
            if (s.attempt >= kMaxRedos) {
                log::warn(kTarget, "Gave up restacking window {}: refused {} times in a row", s.window, s.attempt + 1);
                continue;
            }
            // One raise step redoes every raise restack of the round.
            const bool raise_planned = s.purpose == RestackFor::Raise &&
                std::any_of(again.begin(), again.end(), [](const SentRestack& a) { return a.purpose == RestackFor::Raise; });
            if (!raise_planned) again.push_back(s);
        }
        if (again.empty()) break;
        if (!grab) grab = std::make_unique<ServerGrab>(*connection);
        connection->stack.doubt();
        for (const SentRestack& s : again) {
            if (!x11::stacking_known(*connection)) return {};
            const auto attempt = static_cast<uint8_t>(s.attempt + 1);
            switch (s.purpose) {
                case RestackFor::NewWindow: VOP_TRY(place_new(s.window, attempt)); break;
                case RestackFor::Raise: VOP_TRY(place_raise(attempt)); break;
                case RestackFor::Desktop: VOP_TRY(place_desktop(s.window, attempt)); break;
            }
        }
        // Read again, the order brings the outcome of the redos.
        if (!x11::stacking_known(*connection)) return {};
        refused = connection->refused_restacks(connection->stack.read_at());
    }
    return connection->flush();
}

XResult<void> WindowManager::apply_stacking() {
    // Only what is out of place moves: a needless restack moves windows under the pointer.
    if (raise_order(*this).empty()) return {};
    auto known = refresh_stacking();
    if (!known) return known.take_error();
    return *known ? place_raise(0) : XResult<void>{};
}

XResult<void> WindowManager::stack_new(Window w) {
    auto known = refresh_stacking();
    if (!known) return known.take_error();
    return *known ? place_new(w, 0) : XResult<void>{};
}

XResult<void> WindowManager::stack_desktop(Window w) {
    auto known = refresh_stacking();
    if (!known) return known.take_error();
    return *known ? place_desktop(w, 0) : XResult<void>{};
}

XResult<void> WindowManager::place_raise(uint8_t attempt) {
    auto in_layer = [this](Window w) { return in_stacking_layer(w); };
    for (const Restack& r : plan_raise(connection->stack.order(), raise_order(*this), in_layer)) {
        VOP_TRY(x11::restack(*connection, r.window, r.sibling, RestackFor::Raise, attempt));
    }
    return {};
}

XResult<void> WindowManager::place_new(Window w, uint8_t attempt) {
    // Created (or reparented) on top of every child of the root, it would cover the menus open there. With
    // nothing of the layer to go above it stays: lower, it could go under a wallpaper.
    const Window top = top_level(w);
    const std::vector<Window>& order = connection->stack.order();
    // No longer a child of the root (gone, or put into another window): nothing to place.
    if (std::find(order.begin(), order.end(), top) == order.end() || !in_stacking_layer(top)) return {};
    auto below = topmost_in_layer(order, [this](Window x) { return in_stacking_layer(x); }, {&top, 1});
    if (!below) return {};
    return x11::restack(*connection, top, *below, RestackFor::NewWindow, attempt);
}

XResult<void> WindowManager::place_desktop(Window w, uint8_t attempt) {
    const std::vector<Window>& order = connection->stack.order();
    auto lowest = std::find_if(order.begin(), order.end(), [&](Window x) { return x != w && in_stacking_layer(x); });
    auto at = std::find(order.begin(), order.end(), w);
    if (lowest == order.end() || at == order.end() || at < lowest || !in_stacking_layer(w)) return {};
    return x11::restack_below(*connection, w, *lowest, RestackFor::Desktop, attempt);
}

}  // namespace vop
