#pragma once
// One endless zlib stream per transfer, cut into packet-sized segments at
// sync-flush points: the receiver inflates each packet completely when it
// arrives while both sides keep the dictionary from packet to packet. The
// segments must be inflated in the order they were made.

#include "pelk/zlib_stream.h"

#include <cstddef>

class netbuf;

namespace ft {

// Feeds every chunk of in, in order, without flushing; output may lag behind
// until the next sync_flush. A deflate error throws error_in "push".
void compress_netbuf(pelk::zlib_compress& compressor, netbuf& out, const netbuf& in);
// Appends everything fed so far, ending on 00 00 FF FF. error_in "sync".
void sync_flush(pelk::zlib_compress& compressor, netbuf& out);
// Inflates one packet into out. False, touching nothing, when the stream has
// already ended. Peer data is capped: a packet that inflates to more than
// max_output bytes fails with error_in "push", as inflate errors do.
bool decompress_netbuf(pelk::zlib_decompress& decompressor, netbuf& out, const netbuf& in,
                       size_t max_output = pelk::zlib_decompress::unlimited);

} // namespace ft
