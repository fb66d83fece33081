#pragma once

// Registers CAppReplyReport, then ev_event_t, with the meta-type system under
// their own names, so that queued signals can carry them between threads.
// Call before the first such signal is emitted; repeating it is harmless.
// Any thread may call it.
void RegisterAppMetaTypes();
