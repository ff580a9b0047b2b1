// Record shapes the front end exchanges with the back end: configuration, presets,
// engine events and the replies it reads. Only the members the screens use are typed
// strictly; the rest pass through untouched.

export type RadioStateName = 'idle' | 'opening' | 'running' | 'reconnecting' | 'error';

export interface RadioState {
  state: RadioStateName;
  message?: string;
}

export interface TcpSinkConfig {
  enabled: boolean;
  host: string;
  port: number;
  frames: boolean;
  events: boolean;
}

export interface OutputConfig {
  dir: string;
  write_frames: boolean;
  write_events: boolean;
  write_audio: boolean;
  iq_on_voice: boolean;
  day_boundary_hour: number;
  tcp: TcpSinkConfig;
}

export interface DisplayConfig {
  show_frames: boolean;
  waterfall_db: [number, number];
}

export interface GainConfig {
  type: string;
  [key: string]: unknown;
}

export interface DeviceSelector {
  type: string;
  [key: string]: unknown;
}

export interface RadioConfig {
  id: string;
  label: string;
  device: DeviceSelector;
  center_hz: number;
  sample_rate: number;
  gain: GainConfig;
  ppm: number;
  preset: string | null;
  monitored: string[];
  [key: string]: unknown;
}

export interface AppConfig {
  radios: RadioConfig[];
  output: OutputConfig;
  display: DisplayConfig;
  [key: string]: unknown;
}

export interface Channel {
  id: string;
  name: string;
  freq_hz: number;
  standard: 't102-s' | 't61-n' | string;
  kind: string;
  direction?: string;
  group: string;
  note?: string;
}

export interface PresetBody {
  label: string;
  center_hz: number;
  channels: Channel[];
}

export interface Preset extends PresetBody {
  id: string;
  origin: 'standard' | 'user';
}

export interface SkippedPreset {
  file: string;
  reason: string;
}

export interface PresetList {
  presets: Preset[];
  skipped: SkippedPreset[];
}

export interface DeviceEntry {
  driver: string;
  serial: string;
  label: string;
  unique: boolean;
  soapy_driver?: string;
  args?: Record<string, string>;
  [key: string]: unknown;
}

export interface DeviceList {
  devices: DeviceEntry[];
  errors: string[];
}

/** One validation problem as the back end reports it (configuration or preset issues). */
export interface Issue {
  code?: string;
  message?: string;
  channel?: string | number | null;
  radio?: string;
  [key: string]: unknown;
}

export interface RadioStateEntry {
  radio_id: string;
  state: RadioState;
}

export interface Playback {
  pos: number;
  total: number;
  sample_rate: number;
  speed: number;
  paused: boolean;
  ended: boolean;
  started_utc?: string | null;
  [key: string]: unknown;
}

/** A decoded frame as sent live and stored in the frames files. */
export interface FrameRecord {
  ts: string;
  radio: string;
  ch: string;
  freq_hz: number;
  standard: string;
  kind: string;
  [key: string]: unknown;
}

/** A call or control event as sent live and stored in the events files. */
export interface EventRecord {
  ts: string;
  radio: string;
  ch: string;
  standard: string;
  kind: string;
  summary?: string;
  detail?: unknown;
  [key: string]: unknown;
}

export interface WaterfallEvent {
  type: 'waterfall';
  radio_id: string;
  seq: number;
  center_hz: number;
  span_hz: number;
  bins: number[];
}

export interface AudioEvent {
  type: 'audio';
  radio_id: string;
  channel_id: string;
  seq: number;
  pcm: ArrayLike<number>;
}

export interface FrameEvent {
  type: 'frame';
  radio_id: string;
  channel_id: string;
  rec: FrameRecord;
}

export interface RecordEvent {
  type: 'event';
  radio_id: string;
  channel_id: string;
  rec: EventRecord;
}

export interface RadioStatusEvent {
  type: 'radio_status';
  radio_id: string;
  state: RadioState;
  queue_fill: number;
  dropped: number;
  overflow: number;
  playback?: Playback | null;
}

export interface IqRecordingEvent {
  type: 'iq_recording';
  radio_id: string;
  recording: boolean;
  trigger: 'manual' | 'voice' | string;
  path?: string | null;
  bytes?: number;
  dropped_chunks: number;
}

export interface WriterErrorEvent {
  type: 'writer_error';
  path: string;
  message: string;
}

export interface TcpSinkStatusEvent {
  type: 'tcp_sink_status';
  target: string;
  connected: boolean;
  last_error: string | null;
  dropped: number;
}

export interface ProcessStatsEvent {
  type: 'process_stats';
  cpu_percent: number;
  cores: number;
}

export interface OtherEvent {
  type: string;
  [key: string]: unknown;
}

export type EngineEvent =
  | WaterfallEvent
  | AudioEvent
  | FrameEvent
  | RecordEvent
  | RadioStatusEvent
  | IqRecordingEvent
  | WriterErrorEvent
  | TcpSinkStatusEvent
  | ProcessStatsEvent;

export type VoiceComponentStatus = {
  state: 'checking' | 'missing' | 'fetching' | 'ready' | 'failed';
  version?: string;
  reason?: string;
};

export type NoticeName = 'config_changed' | 'presets_changed';

export interface ServerInfo {
  version: string;
  mode: 'headless' | 'desktop';
  selfUpdate: boolean;
}

export interface AudioDevice {
  id: string;
  name: string;
}

export type Pan = 'left' | 'both' | 'right';

export interface TrackMix {
  gain: number;
  pan: Pan;
}
