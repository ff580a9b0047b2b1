// The page's single instances, created when the script loads: the transport, the
// stores, the audio and the start-up wiring. Screens import these; tests build their
// own from the factories.
import { PageAudio } from './audio';
import * as bridge from './bridge';
import { connectionStore } from './events';
import { FrontEnd, windowRole, type WindowEvents } from './startup';
import { createAppStore } from './store';
import { createTransport } from './transport';

export const transport = createTransport();
export const appStore = createAppStore({ transport });
export const audio = new PageAudio({ transport });
export { connectionStore };

const windowEvents: WindowEvents = {
  listen: (event, handler) => bridge.listen(event, handler),
  emit: (event, payload) => bridge.emit(event, payload),
};

export const frontEnd = new FrontEnd({ transport, store: appStore, audio, windowEvents });

/** Fixed when the script starts. */
export const role = transport.native ? windowRole(() => bridge.windowLabel()) : 'main';
