// Zero copy between two plaintext connections: socket to pipe to socket, where the
// platform can (platform/zero_copy.h); elsewhere the pair copies blocks.
// A direction reads only once its pipe is empty, so a slow peer holds back the other
// side after at most one pipe's worth, as the queue's high-water mark does for blocks.
// Small blocks (commands, answers) are copied instead, read and written on at once: two
// system calls where the pipe takes two splices and, to know the socket empty, a third;
// a read that fills its buffer makes the transfer bulk.
#include <asio/post.hpp>
#include <cerrno>

#include "endpoint_splice.h"
#include "platform/socket_read.h"
#include "socket_readiness.h"

namespace postwick::net {

bool Endpoint::spliceInto(Endpoint& to) {
    if (!platform::hasZeroCopy() || splice_ || tls_ || to.tls_ || !connected_ || !to.connected_ ||
        released_ || to.released_ || failed_ || peerClosed_)
        return false;
    splice_ = std::make_unique<Splice>();
    splice_->to = to.weak_from_this();
    return true;
}

bool Endpoint::spliceBlocked() const {
    return splice_ && (splice_->held > 0 || splice_->awaitingQueue);
}

void Endpoint::copyReadable() {
    auto to = splice_->to.lock();
    if (!to || to->released_ || to->failed_) return;  // the pair is ending
    // Like the pipe, at most one block on its way.
    if (to->queued() > 0) {
        splice_->awaitingQueue = true;
        armWatch();
        return;
    }
    auto& buffer = scratch();
    const auto asked = std::min(readLimit_, copyBlock);
    platform::ReadLook look;
    if (!peerEndRead_) look = platform::readAndLook(socket_, buffer.data(), asked);
    if (look.wouldBlock) {
        awaitReadable();
        return;
    }
    if (look.error) {
        fail(look.error);
        return;
    }
    if (peerEndRead_ || look.bytes == 0) {
        peerClosed_ = true;
        owner_->endpointClosed(*this);
        return;
    }
    peerEndRead_ = look.ended;
    to->send(std::string_view(buffer.data(), look.bytes));
    owner_->endpointSpliced(*this, look.bytes);
    if (released_ || !splice_) return;
    if (look.bytes >= asked) splice_->bulk = true;
    if (to->queued() > 0) {
        splice_->awaitingQueue = true;
        armWatch();
        return;
    }
    if (!reading_) return;
    if (look.drained) {
        awaitReadable();
    } else {
        armRead();
    }
}

void Endpoint::spliceReadable() {
    auto to = splice_->to.lock();
    if (!to || to->released_ || to->failed_) return;  // the pair is ending
    if (splice_->held > 0) return;                    // the pipe empties first
    if (peerEndRead_) {
        peerClosed_ = true;
        owner_->endpointClosed(*this);
        return;
    }
    if (!splice_->pipe) {
        splice_->pipe = PipePool::take();
        if (!splice_->pipe) {
            // No pipe to be had (descriptors short): blocks, as before.
            splice_.reset();
            armRead();
            return;
        }
    }
    // As much as the pipe holds: the read limit of blocks may still be the small one of
    // the login.
    const auto moved = platform::moveIntoPipe(socket_, *splice_->pipe, PipePool::capacity);
    if (moved.wouldBlock) {
        PipePool::give(*splice_->pipe);
        splice_->pipe.reset();
        splice_->pipesThisTurn = 0;
        awaitReadable();
        return;
    }
    if (moved.error) {
        fail(moved.error);
        return;
    }
    if (moved.bytes == 0) {
        PipePool::give(*splice_->pipe);
        splice_->pipe.reset();
        peerClosed_ = true;
        owner_->endpointClosed(*this);
        return;
    }
    splice_->held = moved.bytes;
    // A small block ends the bulk: what follows is copied again. (The socket may still
    // hold more, a pipe's slots being few: the next read finds out.)
    if (moved.bytes < copyBlock) splice_->bulk = false;
    owner_->endpointSpliced(*this, splice_->held);
    if (released_ || !splice_) return;
    pushSpliced();
}

void Endpoint::pushSpliced() {
    auto to = splice_->to.lock();
    if (!to || to->released_ || to->failed_) return;
    // What was queued for it before the pipe comes first; it says when that has gone
    // (queueWritten()). A wait for writability would not do: the queue's own write may
    // leave the socket writable with no further edge to wake this one.
    if (to->queued() > 0) {
        splice_->awaitingQueue = true;
        return;
    }
    while (splice_->held > 0) {
        const auto moved = platform::moveOutOfPipe(*splice_->pipe, to->socket_, splice_->held);
        if (moved.wouldBlock) {
            armSpliceWrite();
            armWatch();  // held back: this side's reset or end must still be seen
            return;
        }
        if (moved.error || moved.bytes == 0) {
            to->fail(moved.error ? moved.error : std::error_code(EPIPE, std::system_category()));
            return;
        }
        splice_->held -= moved.bytes;
        to->written_ += moved.bytes;
    }
    PipePool::give(*splice_->pipe);
    splice_->pipe.reset();
    if (!reading_) return;
    // Bulk goes on at once for a few pipes' worth, as much as one read of blocks takes:
    // through the loop, every pipe would cost a look at the reactor (epoll_wait).
    if (splice_->bulk && ++splice_->pipesThisTurn < maxRead / PipePool::capacity) {
        spliceReadable();
        return;
    }
    splice_->pipesThisTurn = 0;
    armRead();
}

void Endpoint::armSpliceWrite() {
    auto to = splice_->to.lock();
    if (splice_->writeArmed || !to) return;
    splice_->writeArmed = true;
    // Right after the splice that would block.
    awaitReadiness(to->socket_, Readiness::write,
                   [self = shared_from_this()](const std::error_code& error) {
                       if (!self->splice_) return;
                       self->splice_->writeArmed = false;
                       if (error || self->released_) return;
                       self->pushSpliced();
                   });
}

void Endpoint::queueWritten() {
    if (!splice_) return;
    auto peer = splice_->to.lock();
    if (!peer || !peer->splice_ || !peer->splice_->awaitingQueue) return;
    peer->splice_->awaitingQueue = false;
    asio::post(socket_.get_executor(), [peer] {
        if (!peer->splice_ || peer->released_) return;
        if (peer->splice_->held > 0) {
            peer->pushSpliced();
        } else if (peer->reading_) {
            peer->armRead();
        }
    });
}

void Endpoint::stopSplicing() {
    if (!splice_) return;
    auto splice = std::move(splice_);
    if (!splice->pipe) return;
    if (splice->held == 0) {
        PipePool::give(*splice->pipe);
        splice->pipe.reset();
        return;
    }
    // Already taken from the peer, so still owed to the other side.
    std::string owed(splice->held, '\0');
    owed.resize(platform::readPipe(*splice->pipe, owed.data(), owed.size()));
    if (auto to = splice->to.lock()) to->send(owed);
}

}  // namespace postwick::net
