// A viewer's data channel and ours over DTLS and SCTP of our own stack in memory, for tests of what the session
// does on a channel.

#pragma once

#include "rtc/certificate.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/memory_conn.hpp"
#include "rtc/sctp_transport.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace quill::test {

template <class Transport>
boost::asio::awaitable<bool> both_started(std::shared_ptr<Transport> one, std::shared_ptr<Transport> other) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = one->start();
    auto second = other->start();
    auto [r1, r2] = co_await (std::move(first) && std::move(second));
    co_return r1 && r2;
}

struct Link {
    base::async::Runtime runtime{4};
    std::shared_ptr<rtc::DtlsTransport> dtls_viewer, dtls_ours;
    std::shared_ptr<rtc::SctpTransport> viewer, ours;
    std::shared_ptr<rtc::DataChannel> viewer_channel, our_channel;

    template <class Transport>
    bool start_both(std::shared_ptr<Transport> one, std::shared_ptr<Transport> other) {
        auto started = runtime.block_on(both_started(std::move(one), std::move(other)));
        return started && *started;
    }

    // Both associations take `config`; call under ASSERT_NO_FATAL_FAILURE.
    void connect(const rtc::SctpConfig& config = {}) {
        using namespace std::chrono_literals;
        runtime.start();
        auto [conn_a, conn_b] = rtc::test::MemoryConn::pair();
        auto ca = rtc::Certificate::generate();
        auto cb = rtc::Certificate::generate();
        ASSERT_TRUE(ca && cb);
        dtls_viewer = *rtc::DtlsTransport::create(runtime.executor(), conn_a,
                                                  {*ca, rtc::DtlsRole::Client, {cb->fingerprint()}});
        dtls_ours = *rtc::DtlsTransport::create(runtime.executor(), conn_b,
                                                {*cb, rtc::DtlsRole::Server, {ca->fingerprint()}});
        viewer = *rtc::SctpTransport::create(runtime.executor(), dtls_viewer, config);
        ours = *rtc::SctpTransport::create(runtime.executor(), dtls_ours, config);
        auto [tx, rx] = base::async::make_channel<std::shared_ptr<rtc::DataChannel>>(4);
        auto opened = std::make_shared<base::async::Sender<std::shared_ptr<rtc::DataChannel>>>(std::move(tx));
        // A dropped one shows as the test's wait failing.
        ours->on_data_channel([opened](std::shared_ptr<rtc::DataChannel> c) { (void)opened->try_send(c); });
        ASSERT_TRUE(start_both(dtls_viewer, dtls_ours));
        ASSERT_TRUE(start_both(viewer, ours));
        rtc::DataChannelOpen open;
        open.label = "quillrest";
        auto made = runtime.block_on(viewer->open_channel(open));
        ASSERT_TRUE(made);
        viewer_channel = *made;
        auto got = runtime.block_on(base::async::with_timeout(rx.receive(), 10s));
        ASSERT_TRUE(got);
        our_channel = *got;
    }
    ~Link() {
        if (viewer) runtime.block_on(viewer->close());
        if (ours) runtime.block_on(ours->close());
        if (dtls_viewer) runtime.block_on(dtls_viewer->close());
        if (dtls_ours) runtime.block_on(dtls_ours->close());
    }
};

}  // namespace quill::test
