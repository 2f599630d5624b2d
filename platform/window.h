// Windows: a procedure and user data owned by the creating thread, reached by post (queued)
// and send (run on the owner thread); windows with class and title are published in the
// runtime directory so that other processes can find them and post to them.
#pragma once

#include "platform/message_queue.h"

namespace plat {

using WindowProc = intptr_t (*)(WindowHandle window, uint32_t msg, uintptr_t wParam,
                                intptr_t lParam);

// A window owned by the calling thread. With a null class it is hidden: only this process
// reaches it. With class and title it is also published, so FindWindow in another process
// finds it and PostMessage from there reaches it. 0 on failure (null proc).
WindowHandle CreateWindow(const char* className, const char* title, WindowProc proc,
                          void* userData);

// Removes the window, its timers and its publication. Messages still queued for it are
// dropped when dispatched. False when it is not a live window of this process.
bool DestroyWindow(WindowHandle window);

// The data given at creation; null for an unknown window.
void* WindowUserData(WindowHandle window);

// The owner thread; 0 for an unknown window. For a window of another process, its owner
// process's main thread is not known, so 0 as well.
ThreadId WindowThread(WindowHandle window);

// Queues the message for the owner thread. Window 0 posts to the calling thread. A window of
// another process is reached only when it is published.
bool PostMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Same thread: calls the procedure. Another thread of this process: waits until the owner
// runs it inside its get or peek (serving sends to the caller's own windows meanwhile) and
// returns its result. 0 when the window is unknown, belongs to another process, or its
// owner thread ends before serving it.
intptr_t SendMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// What a procedure returns for messages it does not handle: there is no default behaviour
// to run here, so 0.
intptr_t DefWindowProc(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// A window with this class and title (title null: any title), in this process or published
// by another live process of this runtime directory. 0 when there is none.
WindowHandle FindWindow(const char* className, const char* title);

}  // namespace plat
