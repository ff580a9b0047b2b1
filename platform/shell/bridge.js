// The page side of the desktop shell, put into every window's top frame before any page
// script runs: the global window.__ZYR_SHELL__ that ui/core/bridge.ts describes. The shell
// calls this function (the file ends without a semicolon) with the window's label and the
// token every message must carry.
(function (LABEL, TOKEN) {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zyr;
  if (!handler || window.__ZYR_SHELL__) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  // This page's own name: batches meant for another page (before a reload) are ignored.
  const pageBytes = new Uint32Array(4);
  crypto.getRandomValues(pageBytes);
  const PAGE = Array.from(pageBytes, (n) => n.toString(16).padStart(8, '0')).join('');

  let nextId = 1;
  const calls = new Map();
  const channels = new Map();
  const listeners = new Map();
  const dragHandlers = new Set();

  function send(message) {
    message.t = TOKEN;
    message.p = PAGE;
    post(stringify(message));
  }

  function call(kind, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      calls.set(id, { resolve, reject });
      fields.k = kind;
      fields.id = id;
      try {
        send(fields);
      } catch (e) {
        calls.delete(id);
        reject(e);
      }
    });
  }

  function toArrayBuffer(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function report(e) {
    try {
      console.error(e);
    } catch (_) {
      // nothing to do
    }
  }

  // One batch from the shell: [0,id,ok,value] answer, [1,id,"base64"] byte answer,
  // [2,channel,message], [3,"event",payload], [4,[paths]]. Acknowledged once handled, so the
  // shell sends no faster than the page takes.
  function deliver(page, text) {
    if (page !== PAGE) return;
    let items;
    try {
      items = parse(text);
    } catch (e) {
      report(e);
      items = [];
    }
    for (const item of items) {
      try {
        switch (item[0]) {
          case 0: {
            const c = calls.get(item[1]);
            if (c) {
              calls.delete(item[1]);
              (item[2] ? c.resolve : c.reject)(item[3]);
            }
            break;
          }
          case 1: {
            const c = calls.get(item[1]);
            if (c) {
              calls.delete(item[1]);
              c.resolve(toArrayBuffer(item[2]));
            }
            break;
          }
          case 2: {
            const ch = channels.get(item[1]);
            if (ch && typeof ch.onmessage === 'function') ch.onmessage(item[2]);
            break;
          }
          case 3: {
            const set = listeners.get(item[1]);
            if (set) for (const h of Array.from(set)) {
              try {
                h(item[2]);
              } catch (e) {
                report(e);
              }
            }
            break;
          }
          case 4:
            for (const h of Array.from(dragHandlers)) {
              try {
                h(item[1]);
              } catch (e) {
                report(e);
              }
            }
            break;
        }
      } catch (e) {
        report(e);
      }
    }
    send({ k: 'ack' });
  }
  Object.defineProperty(window, '__ZYR_IN__', { value: deliver, enumerable: false, writable: false, configurable: false });

  class ShellChannel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage;
      channels.set(this.id, this);
      Object.defineProperty(this, 'id', { writable: false });
    }
    toJSON() {
      return { __zyrChannel__: this.id };
    }
    // Stops the channel: later messages are dropped and the command's sends fail.
    close() {
      if (channels.delete(this.id)) send({ k: 'release', channel: this.id });
    }
  }

  function dialogOptions(message, options) {
    const o = options || {};
    return {
      message: String(message === undefined || message === null ? '' : message),
      title: typeof o.title === 'string' ? o.title : '',
      kind: typeof o.kind === 'string' ? o.kind : 'info',
      ok: typeof o.okLabel === 'string' ? o.okLabel : '',
      cancel: typeof o.cancelLabel === 'string' ? o.cancelLabel : '',
    };
  }

  const shell = Object.freeze({
    label: LABEL,
    invoke(cmd, args) {
      return call('invoke', { cmd: String(cmd), args: args === undefined ? {} : args });
    },
    channel(onmessage) {
      return new ShellChannel(onmessage);
    },
    listen(event, handlerFn) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      const entry = (payload) => handlerFn(payload);
      set.add(entry);
      return Promise.resolve(() => {
        const s = listeners.get(name);
        if (s) s.delete(entry);
      });
    },
    emit(event, payload) {
      return call('emit', { event: String(event), payload: payload === undefined ? null : payload }).then(() => undefined);
    },
    ask(message, options) {
      return call('ask', dialogOptions(message, options)).then((yes) => yes === true);
    },
    message(message, options) {
      return call('message', dialogOptions(message, options)).then(() => undefined);
    },
    relaunch() {
      return call('relaunch', {}).then(() => undefined);
    },
    exit(code) {
      return call('exit', { code: Number.isInteger(code) ? code : 0 }).then(() => undefined);
    },
    onFileDrag(handlerFn) {
      const entry = (event) => handlerFn(event);
      dragHandlers.add(entry);
      return Promise.resolve(() => {
        dragHandlers.delete(entry);
      });
    },
  });
  Object.defineProperty(window, '__ZYR_SHELL__', { value: shell, enumerable: false, writable: false, configurable: false });

  // Message and question boxes of the page become native ones; confirm answers a promise.
  window.alert = (message) => {
    shell.message(message);
  };
  window.confirm = (message) => shell.ask(message);

  // Links that would open a new window go to the system's handler instead, when they are web,
  // mail or telephone links; the shell checks the address again.
  document.addEventListener(
    'click',
    (ev) => {
      const target = ev.target;
      const link = target && typeof target.closest === 'function' ? target.closest('a[href]') : null;
      if (!link) return;
      if (!(link.target === '_blank' || ev.ctrlKey || ev.shiftKey)) return;
      let url;
      try {
        url = new URL(link.href, location.href);
      } catch (_) {
        return;
      }
      if (['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) {
        ev.preventDefault();
        send({ k: 'open', url: url.href });
      }
    },
    true,
  );

  send({ k: 'hello' });
})
