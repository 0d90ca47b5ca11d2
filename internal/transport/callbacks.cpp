// ngtcp2's callbacks. Each casts user_data to its Conn and calls one method
// of it; they all run under the engine, on whichever thread holds it.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/engine.hpp"

namespace corv::transport::detail {

namespace {

Conn& connOf(void* user_data) {
    return *static_cast<Conn*>(user_data);
}

int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t datalen, void* user_data, void* stream_user_data) {
    connOf(user_data).recvStreamData(flags, stream_id, {data, datalen}, stream_user_data);
    return 0;
}

int ackedStreamDataOffset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                          void* user_data, void* stream_user_data) {
    connOf(user_data).ackedStreamDataOffset(stream_id, offset, datalen, stream_user_data);
    return 0;
}

int streamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    connOf(user_data).streamOpen(stream_id);
    return 0;
}

int streamClose(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                void* user_data, void* stream_user_data) {
    connOf(user_data).streamClose(flags, stream_id, app_error_code, stream_user_data);
    return 0;
}

int streamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data,
                void* stream_user_data) {
    connOf(user_data).streamReset(stream_id, app_error_code, stream_user_data);
    return 0;
}

int extendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user_data) {
    connOf(user_data).extendMaxLocalStreamsBidi();
    return 0;
}

int extendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                        void* stream_user_data) {
    connOf(user_data).extendMaxStreamData(stream_id, stream_user_data);
    return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* user_data) {
    return connOf(user_data).completeHandshake();
}

int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                       void* user_data) {
    connOf(user_data).newConnectionId(cid, token, cidlen);
    return 0;
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    connOf(user_data).removeConnectionId(cid);
    return 0;
}

void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
    randomFill(dest, destlen);
}

}  // namespace

int verifyPeerCallback(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return connOf(ref->user_data).verifyPeer();
}

ngtcp2_callbacks makeCallbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshakeCompleted;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamDataOffset;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreamsBidi;
    cb.rand = rand;
    cb.get_new_connection_id = getNewConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = streamReset;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
}

}  // namespace corv::transport::detail
