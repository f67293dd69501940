// What corlane's own modules (the I/O objects above all) need of the event
// loop beyond the public header.  Not part of the public API: the symbols are
// visible only so that corlane's own tests can reach them.
//
// An I/O object picks its event thread once (pick_core) and keeps it: every
// completion handler it runs goes through core_post or the core's asio
// context, and every callback it makes is
//     cb(core_loop(core), type, io, arg)
// on that thread.  That keeps one object's callbacks from overlapping and
// lets the object's owner add timers with the loop it is handed so that they
// land on the same thread.
//
// A Core lives as long as its loop; objects must be gone before
// Q_event_destroy.
#ifndef CORLANE_EVENT_INTERNAL_H
#define CORLANE_EVENT_INTERNAL_H

#include <corlane/event.h>

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>

namespace corlane::event {

struct Core;

// The event thread an object added to el belongs to: el's own thread for a
// single loop or a pool member; for a pool, the calling thread when it is one
// of the pool's threads, else the next thread in turn.  NULL for NULL.
Q_API Core *pick_core(Q_event_t *el);

// The loop handed to callbacks of objects on this thread.
Q_API Q_event_t *core_loop(Core *c);

// The asio context that this event thread runs.  Handlers must not block.
Q_API asio::io_context &core_context(Core *c);

// True when the calling thread is the one running c.
Q_API bool core_is_current(Core *c);

// Runs fn once on c's thread.  False when the loop is done.
Q_API bool core_post(Core *c, std::function<void()> fn);

// Registers an object that must be asked to disconnect when the loop ends
// (Q_event_done_with_disconnect).  disconnect runs on c's thread; the object
// calls remove_member once it is gone, and the loop ends when every member is
// gone or the disconnect window is over.  Answers an id for remove_member.
Q_API uint64_t add_member(Core *c, std::function<void()> disconnect);
Q_API void remove_member(Core *c, uint64_t id);

} // namespace corlane::event

#endif
