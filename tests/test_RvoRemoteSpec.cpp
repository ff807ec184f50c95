#include "OutputCapture.h"
#include "RvoDataBlockManager.h"
#include "RvoRemoteSpec_p.h"
#include "RvoRemote_p.h"

#include <gtest/gtest.h>

#include <map>

// Both kinds parse; a build without one refuses it (the case at the end).
#if defined(RVODDI_HAVE_REMOTE_HTTP) && defined(RVODDI_HAVE_REMOTE_REDIS)
namespace {

QVector<RvoRemoteSpec::Remote> parsed(const QString &text)
{
    QVector<RvoRemoteSpec::Remote> remotes;
    QString error;
    EXPECT_TRUE(RvoRemoteSpec::parse(text, &remotes, &error)) << qPrintable(error);
    return remotes;
}

// A remote as "rw|ro QUEUE_MIB:" and " URL CONNECT_MS/OPERATION_MS" per server.
QString describe(const RvoRemoteSpec::Remote &remote)
{
    QString text = QStringLiteral("%1 %2:")
                           .arg(remote.readOnly ? "ro" : "rw")
                           .arg(remote.uploadQueueBytes >> 20);
    for (const RvoRemoteEndpoint &server : remote.servers)
        text += QStringLiteral(" %1 %2/%3")
                        .arg(server.plainUrl())
                        .arg(server.connectTimeoutMs)
                        .arg(server.operationTimeoutMs);
    return text;
}

} // namespace

// Credentials are kept apart and masked in the entry's text.
TEST(RvoRemoteSpec, EntriesParseIntoServersInOrder)
{
    const QVector<RvoRemoteSpec::Remote> remotes = parsed(QStringLiteral(
            "  http://cache1:8080/tiles/|read-only redis://u:p%40ss@cache2:6379|connect-timeout=50"
            "\tredis://127.0.0.1:*/2|shards=6380,6381,6382|operation-timeout=900|upload-queue=3 "
            "https://h/x|ca-file=/etc/passwd"));
    ASSERT_EQ(remotes.size(), 4);

    EXPECT_EQ(describe(remotes[0]), QStringLiteral("ro 256: http://cache1:8080/tiles 100/10000"));
    EXPECT_EQ(describe(remotes[1]), QStringLiteral("rw 256: redis://cache2:6379 50/10000"));
    EXPECT_EQ(describe(remotes[2]),
              QStringLiteral("rw 3: redis://127.0.0.1:6380/2 100/900 "
                             "redis://127.0.0.1:6381/2 100/900 "
                             "redis://127.0.0.1:6382/2 100/900"));
    const RvoRemoteEndpoint &redis = remotes[1].servers.value(0);
    EXPECT_EQ(redis.user + QLatin1Char(':') + redis.password, QStringLiteral("u:p@ss"));
    EXPECT_EQ(redis.maskedUrl(), QStringLiteral("redis://***@cache2:6379"));
    EXPECT_EQ(remotes[1].maskedText, QStringLiteral("redis://***@cache2:6379|connect-timeout=50"));
    EXPECT_EQ(remotes[3].servers.value(0).caFile, QStringLiteral("/etc/passwd"));
    EXPECT_TRUE(parsed(QStringLiteral(" \t ")).isEmpty());
}

// S3: AWS's host of the bucket over https, or the endpoint= server; keys from
// the URL, else the environment's with its session token; none: read-only.
TEST(RvoRemoteSpec, S3EntriesNameTheServerAndTheKeys)
{
    for (const char *variable : {"AWS_REGION=eu-west-3", "AWS_ACCESS_KEY_ID=AKENV",
                                 "AWS_SECRET_ACCESS_KEY=env-secret", "AWS_SESSION_TOKEN=token"})
        putenv(const_cast<char *>(variable));
    QStringList seen;
    for (const auto &remote :
         parsed("s3://AK:se%2Fcret@tiles/a%20b/|region=us-west-2 s3://my.b|endpoint=https://m:90"))
        for (const RvoRemoteEndpoint &e : remote.servers)
            seen << QStringList {e.maskedUrl(),  e.host,  QString::number(e.effectivePort()),
                                 e.path,         e.user,  e.password,
                                 e.sessionToken, e.region}
                            .join(' ');
    EXPECT_EQ(seen,
              QStringList({"s3://***@tiles/a b tiles.s3.us-west-2.amazonaws.com 443 /a b "
                           "AK se/cret  us-west-2",
                           "s3://***@my.b|endpoint=https://m:90 m 90  AKENV env-secret "
                           "token eu-west-3"}));
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    EXPECT_TRUE(parsed("s3://public").value(0).readOnly);
}

// Rendezvous hashing: names spread evenly, and a new shard takes only its
// own share of them, whatever the shards' order.
TEST(RvoRemoteSpec, NewShardTakesOnlyItsShareOfNames)
{
    auto homes = [](const QString &shards, int count) {
        RvoRemote remote(parsed(QStringLiteral("redis://127.0.0.1:*|shards=") + shards).value(0));
        QVector<QString> result;
        for (int i = 0; i < count; ++i)
            result.append(shards.split(QLatin1Char(','))
                                  .value(remote.homeOf(QStringLiteral("%1-7-7").arg(i * 7919))));
        return result;
    };
    const int count = 3000;
    const QVector<QString> three = homes(QStringLiteral("6380,6381,6382"), count);
    const QVector<QString> four = homes(QStringLiteral("6380,6381,6382,6383"), count);
    int moved = 0;
    std::map<QString, int> perShard;
    for (int i = 0; i < count; ++i) {
        ++perShard[three[i]];
        if (three[i] != four[i]) {
            EXPECT_EQ(four[i], QStringLiteral("6383")) << "a name moved between old shards";
            ++moved;
        }
    }
    for (const auto &shard : perShard)
        EXPECT_NEAR(shard.second, count / 3, count / 10) << qPrintable(shard.first);
    EXPECT_NEAR(moved, count / 4, count / 10);
    EXPECT_EQ(homes(QStringLiteral("6382,6380,6381"), count).count(QStringLiteral("6380")),
              perShard[QStringLiteral("6380")])
            << "the shards' order does not matter";
}

// The whole setting is refused and the list left untouched.
TEST(RvoRemoteSpec, InvalidEntryIsNamedWithItsCredentialsMasked)
{
    const struct
    {
        const char *text, *reason, *shown; // shown: the text itself when null
    } cases[] = {
            {"ftp://h/x", "unknown scheme 'ftp' (http, https, redis or s3)"},
            {"http://u:secret@h/x|readonly", "bad attribute 'readonly'", "http://***@h/x|readonly"},
            {"redis://h|connect-timeout=0", "bad attribute 'connect-timeout=0'"},
            {"redis://h|operation-timeout=x", "bad attribute 'operation-timeout=x'"},
            {"redis://h:*", "a '*' in the URL needs shards="},
            {"redis://h:1|shards=2,3", "shards given, but the URL has no single '*'"},
            {"redis://h:*|shards=2,2", "a shard named twice in 'shards=2,2'"},
            {"redis://h:*|shards=1,x", "shard 'x': not a valid URL"},
            {"redis://h/db", "a Redis URL's path is a database number, not '/db'"},
            {"http:///x", "no host"},
            {"http://h/x?a=1", "a query or fragment is not allowed"},
            {"https://h/x|ca-file=/nonexistent.pem", "cannot read the ca-file '/nonexistent.pem'"},
            {"http://h/x|ca-file=/etc/passwd", "ca-file is for https only"},
            {"s3://AK:se/cret@bkt", "not a valid URL (a '/' in a key is written %2F)",
             "s3://***@bkt"},
            {"s3://bkt|endpoint=http://u:p@h",
             "endpoint= takes a server's http or https URL: a host and a port, nothing more",
             "s3://bkt|endpoint=http://***@h"},
    };
    for (const auto &c : cases) {
        QVector<RvoRemoteSpec::Remote> remotes(1);
        QString error;
        EXPECT_FALSE(RvoRemoteSpec::parse(QStringLiteral("http://good/ ") + QLatin1String(c.text),
                                          &remotes, &error))
                << c.text;
        EXPECT_EQ(error,
                  QStringLiteral("Remote storage entry '%1': %2")
                          .arg(QLatin1String(c.shown ? c.shown : c.text), QLatin1String(c.reason)));
        EXPECT_EQ(remotes.size(), 1);
    }
}

TEST(RvoRemoteSpec, ManagerKeepsItsValidSettingAndSaysWhatIsWrong)
{
    RvoDataBlockManager &manager = RvoDataBlockManager::instance();
    EXPECT_TRUE(manager.setRemoteStorage(QStringLiteral("redis://127.0.0.1:1")));
    StdoutCapture out;
    EXPECT_FALSE(manager.setRemoteStorage(QStringLiteral("redis://:pw@127.0.0.1:*")));
    EXPECT_EQ(out.lines(),
              QStringList {QStringLiteral(
                      "Remote storage entry 'redis://***@127.0.0.1:*': a '*' in the URL needs "
                      "shards=")});
    EXPECT_EQ(manager.remoteStorage(), QStringLiteral("redis://127.0.0.1:1"));
}
#else
TEST(RvoRemoteSpec, EntryOfAKindTheBuildLacksIsRefusedAndChangesNothing)
{
#ifndef RVODDI_HAVE_REMOTE_HTTP
    const char *entry = "https://u:secret@h/x";
    const char *said = "Remote storage entry 'https://***@h/x': this build of RvoDdi has no "
                       "HTTP remotes (built with RVODDI_REMOTE_HTTP=OFF)";
    QString s3;
    EXPECT_FALSE(RvoRemoteSpec::parse(QStringLiteral("s3://bkt"), nullptr, &s3));
    EXPECT_EQ(s3,
              QStringLiteral("Remote storage entry 's3://bkt': this build of RvoDdi has no S3 "
                             "remotes (built with RVODDI_REMOTE_HTTP=OFF)"));
#else
    const char *entry = "redis://u:secret@h/2";
    const char *said = "Remote storage entry 'redis://***@h/2': this build of RvoDdi has no "
                       "Redis remotes (built with RVODDI_REMOTE_REDIS=OFF)";
#endif
    StdoutCapture out;
    EXPECT_FALSE(RvoDataBlockManager::instance().setRemoteStorage(QLatin1String(entry)));
    EXPECT_EQ(out.lines(), QStringList {QLatin1String(said)});
    EXPECT_EQ(RvoDataBlockManager::instance().remoteStorage(), QString()) << "nothing changed";
}
#endif
