// Sends messages through one nodemailer transport, one after another, and prints what
// became of each as a JSON list: {ok, response or error, ms}, the time from sendMail() to
// its answer. Like any script, it is over only once its connection has ended.
//
//   node send.js '{"port": 2525, "pool": true, "messages": [{"from": ..., "to": ..., "raw": BASE64}]}'
"use strict";
const nodemailer = require("nodemailer");

async function main() {
    const order = JSON.parse(process.argv[2]);
    const transport = nodemailer.createTransport({
        host: "127.0.0.1",
        port: order.port,
        secure: false,
        ignoreTLS: true,  // the client's side is plaintext; the accounts decide the server's
        pool: Boolean(order.pool),
        maxConnections: 1,
        connectionTimeout: 10000,
        socketTimeout: 10000,
    });
    const results = [];
    for (const message of order.messages) {
        const started = process.hrtime.bigint();
        try {
            const info = await transport.sendMail({
                envelope: {from: message.from, to: [message.to]},
                raw: Buffer.from(message.raw, "base64"),
            });
            results.push({ok: true, response: info.response, ms: elapsed(started)});
        } catch (error) {
            results.push({ok: false, error: String(error.response || error.message), ms: elapsed(started)});
        }
    }
    transport.close();
    console.log(JSON.stringify(results));
}

function elapsed(started) {
    return Number(process.hrtime.bigint() - started) / 1e6;
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
