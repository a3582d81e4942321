// The synchronisation's counters for the host: the slave's store and client
// and the master's server.
#include "sync/client.h"
#include "sync/sync.h"
#include "tallyra.h"

TLX_API int32_t tlx_sync_counters(TlxSyncCounters* out) {
    if (out == nullptr) return TLX_ERR_INVALID_ARG;
    tlx::SyncStoreCounters store = tlx::sync_store_counters();
    tlx::SyncClientCounters client = tlx::sync_client_counters();
    tlx::SyncServerCounters server = tlx::sync_server_counters();
    out->pruned = store.pruned;
    out->prunes = store.prunes;
    out->store_retries = store.write_retries;
    out->store_lost = store.lost;
    out->store_kept = store.kept;
    out->refused = client.refused;
    out->refusal_runs = client.refusal_runs;
    out->master_refused = server.refused_commands;
    out->master_refusal_runs = server.refusal_runs;
    return TLX_OK;
}
