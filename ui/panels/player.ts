// The page's one call player and voice-tuning store over the transport and the page's
// audio, their React readings, and the call list that the call history and the tuning
// dialog share.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { audio, transport } from '../core/app';
import { errorText } from '../core/errors';
import { businessDays, CallPlayer, dayKey, sortCalls, type CallEntry, type DayEntry, type OutputFile, type PlayerState, type PreviewReply } from './call-player';
import { VoiceTuningStore, type TuningState } from './voice-tuning';

export const callPlayer = new CallPlayer({
  readWav: (name) => transport.readWav(name),
  tuningPreview: (req) => transport.tuningPreview(req) as Promise<PreviewReply>,
  push: (pcm) => audio.engine.pushPlayback(pcm),
  clear: () => audio.engine.clearPlayback(),
  // Resumed when the page's context runs (the desktop mixer has none and always plays).
  resume: () =>
    audio.engine.resumePlayback().then(
      () => audio.engine.context?.state !== 'suspended',
      () => false,
    ),
});

export const voiceTuning = new VoiceTuningStore({
  getVoiceTuning: () => transport.getVoiceTuning(),
  setVoiceTuning: (p) => transport.setVoiceTuning(p),
  clearCallerGains: () => transport.clearCallerGains(),
});

export function usePlayer(): PlayerState {
  return useSyncExternalStore(
    (l) => callPlayer.subscribe(l),
    () => callPlayer.getState(),
  );
}

export function useTuning(): TuningState {
  return useSyncExternalStore(voiceTuning.subscribe, voiceTuning.getState);
}

const WAV_KINDS = new Set(['wav']);

export interface CallList {
  days: DayEntry[] | null;
  listError: string | null;
  day: string | null;
  setDay(key: string): void;
  chosen: DayEntry | null;
  calls: CallEntry[];
  error: string | null;
  reload(): void;
}

/** Days with recordings and the calls of the chosen one, newest first. */
export function useCallList(): CallList {
  const [days, setDays] = useState<DayEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [day, setDayKey] = useState<string | null>(null);
  const [calls, setCalls] = useState<CallEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [counter, setCounter] = useState(0);
  const live = useRef({ day, counter, gone: false });
  live.current.day = day;
  live.current.counter = counter;
  useEffect(() => {
    const l = live.current;
    l.gone = false;
    return () => {
      l.gone = true;
    };
  }, []);

  useEffect(() => {
    const asked = counter;
    transport.listOutputFiles().then(
      (files) => {
        if (live.current.gone || live.current.counter !== asked) return;
        const list = businessDays(files as OutputFile[], WAV_KINDS);
        setDays(list);
        setListError(null);
        setDayKey((d) => (d !== null && list.some((x) => dayKey(x) === d) ? d : list[0] ? dayKey(list[0]) : null));
      },
      (e) => {
        if (live.current.gone || live.current.counter !== asked) return;
        setListError(errorText(e));
      },
    );
  }, [counter]);

  const chosen = days?.find((d) => dayKey(d) === day) ?? null;
  useEffect(() => {
    if (!chosen) {
      setCalls([]);
      return;
    }
    const asked = { day: dayKey(chosen), counter };
    transport.listCalls(chosen.day, chosen.replay).then(
      (list) => {
        if (live.current.gone || live.current.day !== asked.day || live.current.counter !== asked.counter) return;
        setCalls(sortCalls(list as CallEntry[]));
        setError(null);
      },
      (e) => {
        if (live.current.gone || live.current.day !== asked.day || live.current.counter !== asked.counter) return;
        setError(errorText(e));
      },
    );
  }, [chosen?.day, chosen?.replay, counter]); // eslint-disable-line react-hooks/exhaustive-deps

  const reload = useCallback(() => setCounter((c) => c + 1), []);
  return { days, listError, day, setDay: setDayKey, chosen, calls, error, reload };
}
