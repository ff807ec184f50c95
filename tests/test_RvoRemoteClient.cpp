#include "LocalServer.h"
#include "ManagerTestAccess.h"
#include "RvoRemoteClient_p.h"

#include <QSet>

#ifdef RVODDI_HAVE_REMOTE_REDIS
#include <hiredis.h>
#endif
#ifdef RVODDI_HAVE_REMOTE_HTTP
#include "RvoS3Dialect_p.h"

#include <QCryptographicHash>

#include <sys/socket.h>
#endif

#include <optional>

namespace {

using Remote = RvoRemoteClient;

QString blockName(int i)
{
    return QStringLiteral("975632339-1283425033-%1").arg(i);
}

// One command straight to the Redis server on `port`, in database `db`:
// the string it answers, or nothing.
std::optional<QByteArray> askRedis(int port, const char *command, const QByteArray &argument,
                                   int db = 0)
{
    std::optional<QByteArray> answer;
#ifdef RVODDI_HAVE_REMOTE_REDIS // else the Redis cases skip before asking
    redisContext *c = redisConnect("127.0.0.1", port);
    if (c && !c->err) {
        freeReplyObject(redisCommand(c, "SELECT %d", db));
        auto *reply = static_cast<redisReply *>(
                redisCommand(c, "%s %b", command, argument.constData(), size_t(argument.size())));
        if (reply && reply->type == REDIS_REPLY_STRING)
            answer = QByteArray(reply->str, int(reply->len));
        freeReplyObject(reply);
    }
    redisFree(c);
#endif
    return answer;
}

#define EXPECT_RESULT(call, expected)                                                              \
    do {                                                                                           \
        const Remote::Result r_ = (call);                                                          \
        EXPECT_EQ(r_.status, Remote::expected) << #call << ": " << r_.error.toStdString();         \
    } while (false)

// Every kind of server through the same tests.
class RemoteClientTest : public ::testing::TestWithParam<LocalServer::Kind>
{
protected:
    std::unique_ptr<Remote> client() { return Remote::create(m_Endpoint); }

    // What the server's own storage holds under `name`: the file
    // root/<2 characters>/<name>, or the key "rvoddi:<name>".
    std::optional<QByteArray> stored(const QString &name)
    {
        if (GetParam() == LocalServer::Redis)
            return askRedis(m_Server.port(), "GET", "rvoddi:" + name.toUtf8());
        QFile file(m_Server.filePath(name));
        return file.open(QIODevice::ReadOnly) ? std::optional<QByteArray>(file.readAll())
                                              : std::nullopt;
    }

    // Connections the server took requests on so far (Redis: counting the
    // question's own).
    int connections()
    {
        if (GetParam() == LocalServer::Redis) {
            const QByteArray info = askRedis(m_Server.port(), "INFO", "stats").value_or("");
            const int at = info.indexOf("total_connections_received:") + 27;
            return info.mid(at, info.indexOf('\r', at) - at).toInt();
        }
        QSet<QByteArray> serials;
        for (const QByteArray &line : readFile(m_Server.accessLogPath()).split('\n'))
            serials.insert(line.split(' ').value(0));
        return int(serials.size()) - serials.contains(QByteArray());
    }

    LocalServer m_Server {GetParam()};
    RvoRemoteEndpoint m_Endpoint;
};

#define START_SERVER()                                                                             \
    START_OR_SKIP(m_Server);                                                                       \
    m_Endpoint = m_Server.endpoint()

} // namespace

// A second put of a name sends nothing (HTTP: HEAD finds it) or is refused
// by SET NX: other bytes under the same name leave the first ones.
TEST_P(RemoteClientTest, PutThenGetGivesTheBytesBackAndTheFirstPutWins)
{
    START_SERVER();
    const auto remote = client();
    for (int size : {0, 1, 1000, 1 << 20}) {
        SCOPED_TRACE(size);
        QByteArray fetched("left over");
        EXPECT_RESULT(remote->put(blockName(size), testContent(size, size)), Stored);
        EXPECT_RESULT(remote->get(blockName(size), &fetched), Found);
        EXPECT_EQ(fetched, testContent(size, size));
        EXPECT_EQ(stored(blockName(size)), testContent(size, size));
    }
    QByteArray fetched("left over");
    EXPECT_RESULT(remote->get(blockName(7), &fetched), Missing);
    EXPECT_TRUE(fetched.isEmpty());
    EXPECT_RESULT(remote->put(blockName(1), testContent(2, 600)), Present);
    EXPECT_EQ(stored(blockName(1)), testContent(1, 1));
}

// Calls from several threads through one client are all served, over no
// more connections than calls at once: the pool reuses them.
TEST_P(RemoteClientTest, ThreadsShareOneClientOverPooledConnections)
{
    START_SERVER();
    const auto remote = client();
    const int before = connections();
    constexpr int kThreads = 4, kNames = 30;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t * kNames; i < (t + 1) * kNames; ++i) {
                QByteArray fetched;
                wrong[t] += remote->put(blockName(i), testContent(i, 3000 + i)).status
                        != Remote::Stored;
                wrong[t] += remote->get(blockName(i), &fetched).status != Remote::Found
                        || fetched != testContent(i, 3000 + i);
                wrong[t] += remote->get(blockName(i + 1000), &fetched).status != Remote::Missing;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    if (GetParam() != LocalServer::S3) // s3rver logs no connections
        EXPECT_LE(connections() - before, kThreads + 1);
}

// The pooled connection died with the killed server; the first call after
// the restart opens a fresh one instead of failing on the dead one.
TEST_P(RemoteClientTest, RestartedServerIsUsedAtOnce)
{
    START_SERVER();
    const auto remote = client();
    EXPECT_RESULT(remote->put(blockName(1), testContent(1, 100)), Stored);
    m_Server.kill();
    ASSERT_TRUE(m_Server.restart()) << m_Server.error().toStdString();
    EXPECT_RESULT(remote->put(blockName(2), testContent(2, 100)), Stored);
}

// A paused server accepts connections but never answers: the operation
// timeout bounds the wait, even on a pooled connection. A stopped one
// refuses at once.
TEST_P(RemoteClientTest, PausedOrStoppedServerIsUnavailableInTime)
{
    START_SERVER();
    m_Endpoint.operationTimeoutMs = 500;
    const auto remote = client();
    EXPECT_RESULT(remote->put(blockName(1), testContent(1, 100)), Stored);
    QByteArray fetched;
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "paused" : "stopped");
        pause ? m_Server.pause() : m_Server.stop();
        for (bool get : {true, false}) {
            QElapsedTimer clock;
            clock.start();
            const Remote::Result result = get ? remote->get(blockName(1), &fetched)
                                              : remote->put(blockName(3), testContent(3, 100));
            EXPECT_EQ(result.status, Remote::Unavailable);
            EXPECT_TRUE(pause ? result.error.contains(QLatin1String("timed out"))
                              : !result.error.isEmpty())
                    << result.error.toStdString();
            EXPECT_GE(clock.elapsed(), pause ? 450 : 0);
            EXPECT_LT(clock.elapsed(), pause ? 2000 : 1100);
        }
        m_Server.resume();
    }
}

// nginx and Redis: s3rver's keys are fixed (RvoRemoteTier.RefusalIsSaidOnce... has others).
class RemoteClientPasswordTest : public RemoteClientTest
{
};

TEST_P(RemoteClientPasswordTest, WrongOrMissingCredentialsAreUnauthorized)
{
    // nginx asks "alice" for it; Redis anyone, and the ACL user "alice".
    m_Server.requirePassword(QStringLiteral("alice"), QStringLiteral("s3cret"));
    START_SERVER();
    const char *const rows[][4] = {
            // user, password, and nginx's and Redis's reason (none: accepted)
            {"", "", "HTTP 401", "NOAUTH"},
            {"", "wrong-pass", "HTTP 401", "WRONGPASS"},
            {"alice", "s3cret", nullptr, nullptr},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        m_Endpoint.user = QLatin1String(rows[i][0]);
        m_Endpoint.password = QLatin1String(rows[i][1]);
        const char *reason = rows[i][2 + GetParam()];
        QByteArray fetched;
        const auto remote = client();
        const std::pair<Remote::Result, Remote::Status> calls[]
                = {{remote->put(blockName(i), testContent(i, 100)), Remote::Stored},
                   {remote->get(blockName(i), &fetched), Remote::Found}};
        for (const auto &[result, accepted] : calls) {
            EXPECT_EQ(result.status, reason ? Remote::Unauthorized : accepted);
            EXPECT_TRUE(reason ? result.error.startsWith(QLatin1String(reason))
                               : result.error.isEmpty())
                    << result.error.toStdString();
            EXPECT_FALSE(result.error.contains(QLatin1String("wrong-pass"))
                         || result.error.contains(QLatin1String("s3cret")));
        }
    }
}

// The endpoint's path "/N" names the database the keys go to.
TEST(RvoRedisRemoteClient, PathSelectsTheDatabase)
{
    LocalServer server(LocalServer::Redis);
    START_OR_SKIP(server);
    RvoRemoteEndpoint endpoint = server.endpoint();
    endpoint.path = QStringLiteral("/3");
    EXPECT_RESULT(Remote::create(endpoint)->put(blockName(1), "bytes"), Stored);
    const QByteArray key = "rvoddi:" + blockName(1).toUtf8();
    EXPECT_EQ(askRedis(server.port(), "GET", key, 3), "bytes");
}

// A body announced larger than any block file is refused from its headers,
// not read (the file is sparse: none of it is on disk).
TEST(RvoHttpRemoteClient, OversizedBodyIsRefusedUnread)
{
    LocalServer server(LocalServer::Nginx);
    START_OR_SKIP(server);
    const QString path = server.filePath(blockName(1));
    ASSERT_TRUE(writeFile(path, QByteArray()) && QFile::resize(path, Remote::kMaxValueSize + 1));
    QByteArray fetched;
    QElapsedTimer clock;
    clock.start();
    const Remote::Result result = Remote::create(server.endpoint())->get(blockName(1), &fetched);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(result.status, Remote::Unavailable);
    EXPECT_EQ(result.error, QStringLiteral("body too large"));
}

// HTTPS: the server's certificate is checked. One the system's authorities
// did not sign is refused, with the reason; with ca-file naming it, blocks go.
TEST(RvoHttpsRemoteClient, ServerCertificateIsCheckedAgainstTheSystemsOrTheCaFile)
{
    LocalServer server(LocalServer::Nginx);
    server.useTls();
    START_OR_SKIP(server);
    RvoRemoteEndpoint endpoint = server.endpoint();
    const Remote::Result refused = Remote::create(endpoint)->put(blockName(1), "bytes");
    EXPECT_EQ(refused.status, Remote::Unavailable);
    EXPECT_TRUE(refused.error.contains(QLatin1String("certificate")))
            << refused.error.toStdString();
    endpoint.caFile = server.certificatePath();
    EXPECT_RESULT(Remote::create(endpoint)->put(blockName(1), "bytes"), Stored);
}

#ifdef RVODDI_HAVE_REMOTE_HTTP
namespace {

// Loopback HTTP answers no real server gives on demand, in turn (the last
// again), one connection a request; finish() gives the requests' heads.
struct FixedAnswers
{
    explicit FixedAnswers(QByteArrayList answers)
    {
        thread = std::thread([this, answers] {
            for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ::close(fd)) {
                QByteArray head(8192, 0);
                qint64 got = 0;
                for (qint64 n = 1; n > 0 && !head.left(got).contains("\r\n\r\n"); got += n)
                    n = qMax<qint64>(0, ::recv(fd, head.data() + got, size_t(8192 - got), 0));
                heads.append(head.left(got));
                const QByteArray &answer = answers.at(qMin(heads.size(), answers.size()) - 1);
                ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            }
        });
    }
    ~FixedAnswers() { finish(); }
    QByteArrayList finish()
    {
        if (thread.joinable()) {
            ::shutdown(listener, SHUT_RDWR);
            thread.join();
            ::close(listener);
        }
        return heads;
    }
    int port = 0;
    int listener = listenOnLoopback(&port);
    QByteArrayList heads; // the server thread's until finish()
    std::thread thread;
};

QByteArray answer(const char *status, const QByteArray &rest = "Content-Length: 0\r\n\r\n")
{
    return "HTTP/1.1 " + QByteArray(status) + "\r\nConnection: close\r\n" + rest;
}

} // namespace

// libcurl signs as the S3 dialect sets it up: AWS's published Signature
// Version 4 examples ("GET Object", "PUT Object") to the byte, sent to
// loopback with the bucket's Host (libcurl 7.88 takes x-amz-date from a
// header given, and sends its own too).
TEST(RvoS3RemoteClient, RequestsAreSignedAsAwsPublishedExamples)
{
    FixedAnswers listener({answer("200 OK")});
    RvoRemoteEndpoint aws = LocalServer(LocalServer::S3).endpoint();
    aws.user = QStringLiteral("AKIAIOSFODNN7EXAMPLE");
    aws.password = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    auto send = [&](const char *path, const QByteArray &body, QByteArrayList headers) {
        RvoRemoteRequest request {RvoRemoteRequest::Put, QString(), body, {}, {}};
        RvoS3Dialect s3(aws);
        s3.started(request);
        CURL *curl = curl_easy_init();
        curl_slist *list = s3.prepare(
                curl, body.isEmpty() ? RvoHttpDialect::Get : RvoHttpDialect::Put, request);
        for (const QByteArray &header : headers << "Host: examplebucket.s3.amazonaws.com"
                                                << "x-amz-date: 20130524T000000Z")
            list = curl_slist_append(list, header.constData());
        const QByteArray url = "http://127.0.0.1:" + QByteArray::number(listener.port) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, body.isEmpty() ? "GET" : "PUT");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        curl_easy_cleanup(curl);
        curl_slist_free_all(list);
    };
    send("/test.txt", QByteArray(), {"Range: bytes=0-9"});
    send("/test%24file.text", "Welcome to Amazon S3.",
         {"Date: Fri, 24 May 2013 00:00:00 GMT", "x-amz-storage-class: REDUCED_REDUNDANCY"});
    const QByteArray get
            = "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
              "us-east-1/s3/aws4_request, SignedHeaders=host;range;x-amz-content-sha256;"
              "x-amz-date, Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd910"
              "39c6036bdb41\r\n";
    QByteArray put = get;
    put.replace("host;range", "date;host")
            .replace(";x-amz-date", ";x-amz-date;x-amz-storage-class");
    put.replace(put.indexOf("Signature=") + 10, 64,
                "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
    const QByteArrayList heads = listener.finish();
    ASSERT_EQ(heads.size(), 2);
    EXPECT_TRUE(heads[0].contains(get)) << heads[0].toStdString();
    EXPECT_TRUE(heads[1].contains(put)) << heads[1].toStdString();
}

// 503 (S3's SlowDown) and 500 go again after the server's Retry-After or a
// pause doubling from 100 ms, each try signed with If-None-Match and the
// body's SHA-256; 412 means the object is there. A pause past the operation
// timeout ends the request at once, with the server's answer.
TEST(RvoS3RemoteClient, SlowDownIsTriedAgainWithinTheOperationTimeout)
{
    FixedAnswers server({answer("503 Slow Down", "Retry-After: 1\r\nContent-Length: 0\r\n\r\n"),
                         answer("500 Internal Server Error"), answer("503 Slow Down"),
                         answer("412 Precondition Failed"),
                         answer("503 Slow Down",
                                "Retry-After: 9\r\nContent-Length: 36\r\n\r\n"
                                "<Error><Code>SlowDown</Code></Error>")});
    RvoRemoteEndpoint endpoint = LocalServer(LocalServer::S3).endpoint();
    endpoint.port = server.port;
    endpoint.operationTimeoutMs = 3000;
    const auto remote = Remote::create(endpoint);
    QElapsedTimer clock;
    clock.start();
    EXPECT_RESULT(remote->put(blockName(1), "bytes"), Present);
    EXPECT_GE(clock.elapsed(), 1000 + 200 + 400);
    EXPECT_LT(clock.elapsed(), 2500);
    clock.restart();
    const Remote::Result result = remote->put(blockName(2), "bytes");
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(result.error, QStringLiteral("bucket 'tiles' answered SlowDown (HTTP 503)"));
    const QByteArrayList heads = server.finish();
    ASSERT_EQ(heads.size(), 5);
    const QByteArray hash = QCryptographicHash::hash("bytes", QCryptographicHash::Sha256).toHex();
    for (const QByteArray &head : heads.mid(0, 4))
        EXPECT_TRUE(head.startsWith("PUT /tiles/blocks/97/" + blockName(1).toUtf8())
                    && head.contains("x-amz-content-sha256: " + hash + "\r\nIf-None-Match: *\r\n")
                    && head.contains("SignedHeaders=host;if-none-match;x-amz-content-sha256;"))
                << head.toStdString();
}
#endif

std::string kindName(const ::testing::TestParamInfo<LocalServer::Kind> &info)
{
    return QStringList {"Nginx", "Redis", "S3"}.at(info.param).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteClientTest,
                         ::testing::Values(LocalServer::Nginx, LocalServer::Redis, LocalServer::S3),
                         kindName);
INSTANTIATE_TEST_SUITE_P(Servers, RemoteClientPasswordTest,
                         ::testing::Values(LocalServer::Nginx, LocalServer::Redis), kindName);
