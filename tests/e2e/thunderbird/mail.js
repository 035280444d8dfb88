// Runs in Thunderbird's chrome context through Marionette (WebDriver:ExecuteAsyncScript).
// The harness appends one call of the form `run(name, parameters)`; its result, or its
// error, goes to Marionette's callback, the last of the script's arguments.
// Messages travel as base64, so that 8-bit bytes and CR arrive as they are.

const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const reply = arguments[arguments.length - 1];

const SECURITY = {
  plain: Ci.nsMsgSocketType.plain,
  starttls: Ci.nsMsgSocketType.alwaysSTARTTLS,
  tls: Ci.nsMsgSocketType.SSL,
};

function socketType(security) {
  if (!(security in SECURITY)) {
    throw new Error(`unknown connection security ${security}`);
  }
  return SECURITY[security];
}

function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

// A URL listener whose end settles a promise; a failure code rejects it.
function urlDone(what) {
  let listener;
  const promise = new Promise((resolve, reject) => {
    listener = {
      OnStartRunningUrl() {},
      OnStopRunningUrl(url, status) {
        if (Components.isSuccessCode(status)) {
          resolve();
        } else {
          reject(new Error(`${what} failed: 0x${(status >>> 0).toString(16)}`));
        }
      },
      QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
    };
  });
  return { listener, promise };
}

function trustCa(parameters) {
  const certdb = Cc["@mozilla.org/security/x509certdb;1"].getService(Ci.nsIX509CertDB);
  certdb.addCertFromBase64(parameters.der, "C,,");
  return true;
}

// An account whose server holds the password (its password field, so that Thunderbird
// asks for none); the one made by an earlier call for the same user, server and port, if
// there is one.
function account(type, parameters) {
  const { user, host, port } = parameters;
  const known = MailServices.accounts.findServer(user, host, type, port);
  if (known) {
    known.password = parameters.password;
    known.socketType = socketType(parameters.security);
    return known;
  }
  const server = MailServices.accounts.createIncomingServer(user, host, type);
  server.port = port;
  server.socketType = socketType(parameters.security);
  server.authMethod = Ci.nsMsgAuthMethod.passwordCleartext;
  server.password = parameters.password;
  server.loginAtStartUp = false;
  server.doBiff = false;
  if (type == "pop3") {
    server.QueryInterface(Ci.nsIPop3IncomingServer).leaveMessagesOnServer = true;
  }
  const identity = MailServices.accounts.createIdentity();
  identity.email = `${user}@example.test`;
  const made = MailServices.accounts.createAccount();
  made.addIdentity(identity);
  made.incomingServer = server;
  return server;
}

// The message as Thunderbird hands it out (what "Save as" writes), read through the
// message service: from the local store for POP3, from the server for IMAP.
function streamMessage(uri) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const listener = {
      onStartRequest() {},
      onDataAvailable(request, stream, offset, count) {
        const input = Cc["@mozilla.org/binaryinputstream;1"].createInstance(
          Ci.nsIBinaryInputStream
        );
        input.setInputStream(stream);
        chunks.push(input.readBytes(count));
      },
      onStopRequest(request, status) {
        if (Components.isSuccessCode(status)) {
          resolve(chunks.join(""));
        } else {
          reject(new Error(`reading ${uri} failed: 0x${(status >>> 0).toString(16)}`));
        }
      },
      QueryInterface: ChromeUtils.generateQI(["nsIStreamListener", "nsIRequestObserver"]),
    };
    MailServices.messageServiceFromURI(uri).streamMessage(uri, listener, null, null, false, "");
  });
}

async function folderMessages(folder) {
  const found = [];
  for (const header of folder.messages) {
    found.push(btoa(await streamMessage(folder.getUriForMsg(header))));
  }
  return found;
}

async function fetchPop3(parameters) {
  const server = account("pop3", parameters);
  const inbox = server.rootFolder.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
  const done = urlDone("POP3 fetch");
  MailServices.pop3.GetNewMail(null, done.listener, inbox, server);
  await done.promise;
  return folderMessages(inbox);
}

async function fetchImap(parameters) {
  const server = account("imap", parameters);
  let inbox = server.rootFolder.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
  if (!inbox) {
    const listed = urlDone("IMAP folder discovery");
    MailServices.imap.discoverAllFolders(server.rootFolder, listed.listener, null);
    await listed.promise;
    inbox = server.rootFolder.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
  }
  // The update's own end comes once the folder is selected; its headers follow after.
  const loaded = new Promise(resolve => {
    const listener = {
      onFolderEvent(folder, event) {
        if (folder == inbox && event == "FolderLoaded") {
          MailServices.mailSession.RemoveFolderListener(listener);
          resolve();
        }
      },
      QueryInterface: ChromeUtils.generateQI(["nsIFolderListener"]),
    };
    MailServices.mailSession.AddFolderListener(listener, Ci.nsIFolderListener.event);
  });
  const updated = urlDone("IMAP folder update");
  inbox.QueryInterface(Ci.nsIMsgImapMailFolder).updateFolderWithListener(null, updated.listener);
  await Promise.all([updated.promise, loaded]);
  return folderMessages(inbox);
}

// Sends the given message file as Thunderbird's outbox does (nsIMsgSend.sendMessageFile):
// its own SMTP client, with the password in the outgoing server's field.
async function sendSmtp(parameters) {
  const smtp = MailServices.outgoingServer.createServer("smtp").QueryInterface(Ci.nsISmtpServer);
  smtp.hostname = parameters.host;
  smtp.port = parameters.port;
  smtp.username = parameters.user;
  smtp.password = parameters.password;
  smtp.authMethod = Ci.nsMsgAuthMethod.passwordCleartext;
  smtp.socketType = socketType(parameters.security);

  const identity = MailServices.accounts.createIdentity();
  identity.email = parameters.from;
  identity.smtpServerKey = smtp.key;
  identity.doFcc = false;
  const account = MailServices.accounts.createAccount();
  account.addIdentity(identity);

  const file = Services.dirsvc.get("TmpD", Ci.nsIFile);
  file.append("postwick-outgoing.eml");
  file.createUnique(Ci.nsIFile.NORMAL_FILE_TYPE, 0o600);
  await IOUtils.write(file.path, fromBase64(parameters.message));

  const fields = Cc["@mozilla.org/messengercompose/composefields;1"].createInstance(
    Ci.nsIMsgCompFields
  );
  fields.from = parameters.from;
  fields.to = parameters.to.join(", ");

  await new Promise((resolve, reject) => {
    const listener = {
      onStartSending() {},
      onProgress() {},
      onStatus() {},
      onStopSending(messageId, status, message) {
        if (Components.isSuccessCode(status)) {
          resolve();
        } else {
          reject(new Error(`sending failed: 0x${(status >>> 0).toString(16)} ${message || ""}`));
        }
      },
      onGetDraftFolderURI() {},
      onSendNotPerformed(messageId, status) {
        reject(new Error(`sending not performed: 0x${(status >>> 0).toString(16)}`));
      },
      onTransportSecurityError(messageId, status) {
        reject(new Error(`certificate refused: 0x${(status >>> 0).toString(16)}`));
      },
      QueryInterface: ChromeUtils.generateQI(["nsIMsgSendListener"]),
    };
    const send = Cc["@mozilla.org/messengercompose/send;1"].createInstance(Ci.nsIMsgSend);
    send.sendMessageFile(
      identity,
      account.key,
      fields,
      file,
      true,
      false,
      Ci.nsIMsgSend.nsMsgDeliverNow,
      null,
      listener,
      null
    );
  });
  return true;
}

const ACTIONS = { trustCa, fetchPop3, fetchImap, sendSmtp };

// Thunderbird's alerts for mail (a connection reset, a server's error) are taken here
// instead of in a dialog, and said with the call's error.
function collectAlerts() {
  if (!window.postwickAlerts) {
    window.postwickAlerts = [];
    MailServices.mailSession.addUserFeedbackListener({
      onAlert(message) {
        window.postwickAlerts.push(message);
        return true;
      },
      QueryInterface: ChromeUtils.generateQI(["nsIMsgUserFeedbackListener"]),
    });
  }
  window.postwickAlerts.length = 0;
  return window.postwickAlerts;
}

function run(name, parameters) {
  const alerts = collectAlerts();
  Promise.resolve()
    .then(() => ACTIONS[name](parameters))
    .then(
      value => reply({ value }),
      error => reply({ error: `${error}\nalerts: ${JSON.stringify(alerts)}\n${error.stack || ""}` })
    );
}
