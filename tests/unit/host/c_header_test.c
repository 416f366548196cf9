/* "veltrine/c_api.h" in a C translation unit (C11, -pedantic, warnings as
 * errors): the header must compile as C and its functions must link and
 * behave when called from C. */
#include "veltrine/c_api.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "c_header_test.h"

/* The C compiler evaluates these sizes and offsets here, so the C++ test can hold them against its
   own. Each field has to be assigned, as the caller compares every one of them. */
struct c_header_layout c_header_measure(void) {
    struct c_header_layout layout;
    layout.buffer_size = sizeof(Buffer);
    layout.buffer_data = offsetof(Buffer, data);
    layout.buffer_code = offsetof(Buffer, code);
    layout.buffer_length = offsetof(Buffer, size);
    layout.array_size = sizeof(BufferArray);
    layout.array_data = offsetof(BufferArray, data);
    layout.array_count = offsetof(BufferArray, size);
    return layout;
}

static char heard[64];
static int calls;

/* `heard` has static storage and starts zeroed, and at most 63 bytes are copied into it. Its last
   byte therefore stays 0 and strcmp finds a terminator; a longer value would be cut. */
static void on_change(const char* value) {
    ++calls;
    strncpy(heard, value ? value : "(null)", sizeof heard - 1);
}

const char* c_header_properties(const char* key) {
    PyCallback callback = on_change;
    char* value;
    int same;

    /* The string from Get is freed here, so the result of the comparison is kept in `same` before
       the free. */
    value = Veltrine_Property_Get(key, "fallback");
    if (!value) return "Get of an unset key gave NULL";
    same = strcmp(value, "fallback") == 0;
    free(value);
    if (!same) return "Get of an unset key did not give the fallback";

    Veltrine_Property_Listen(key, callback);
    /* `calls` counts for the whole process and is not reset, so this check holds only for the
       first run of the function. */
    if (calls != 0) return "the listener ran before any write";
    Veltrine_Property_Put(key, "from C");
    if (calls != 1 || strcmp(heard, "from C") != 0) return "the listener did not hear the write once";

    value = Veltrine_Property_Get(key, "fallback");
    if (!value) return "Get gave NULL";
    same = strcmp(value, "from C") == 0;
    free(value);
    return same ? NULL : "Get did not give what Put wrote";
}

const char* c_header_refusals(void) {
    Buffer read;
    BufferArray batch;
    Buffer reply;
    int ok;

    if (Veltrine_Context_Create(0) != NULL) return "a context of 0 threads was made";
    if (Veltrine_Context_QueuedService(NULL, "127.0.0.1:0") != NULL) return "a queued service without context";
    if (Veltrine_Property_Get(NULL, "x") != NULL) return "Get with a NULL name gave a value";

    read = Veltrine_QueuedService_Read(NULL);
    /* The fields are read before Free, since `data` must not be touched after it. */
    ok = read.code == -1 && read.data != NULL && read.size > 0;
    Veltrine_QueuedService_Free(NULL, read);
    if (!ok) return "Read without a service did not give an error Buffer";

    batch = Veltrine_QueuedService_ReadUpto(NULL, 4, 1);
    /* `size` and `data` are tested first, so `data[0]` is read only when there is an element. */
    ok = batch.size == 1 && batch.data != NULL && batch.data[0].code == -1;
    Veltrine_QueuedService_FreeArray(NULL, batch);
    if (!ok) return "ReadUpto without a service did not give one error element";

    read = Veltrine_QueuedService_ReadUptoPacked(NULL, 4, 1);
    ok = read.code == -1 && read.data != NULL && read.size > 0;
    Veltrine_QueuedService_Free(NULL, read);
    if (!ok) return "ReadUptoPacked without a service did not give an error Buffer";

    /* Answers without a service are logged and dropped. */
    reply.data = "unheard";
    reply.code = 0;
    /* Length of "unheard" without its terminating zero. */
    reply.size = 7;
    Veltrine_QueuedService_Write(NULL, reply);
    Veltrine_QueuedService_Error(NULL, 500, reply);
    /* Stop and Delete give no result to check; returning from them is the test. */
    Veltrine_Context_Stop(NULL);
    Veltrine_Context_Delete(NULL);
    return NULL;
}
