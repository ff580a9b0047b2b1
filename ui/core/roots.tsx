// The two roots of the page: the main root (desktop window "main" and every browser
// page) and the settings root (desktop window "settings").
import { useEffect } from 'react';
import { frontEnd } from './app';
import { useApp, useWindowSync } from './hooks';
import { ConnectionBanner, MainView } from '../panels/main-view';
import { SettingsScreen } from '../settings/settings-screen';

export function MainRoot() {
  useWindowSync('main');
  useEffect(() => frontEnd.startMain(), []);
  const screen = useApp((s) => s.screen);
  return (
    <div className="flex h-full flex-col">
      <ConnectionBanner />
      {screen === 'settings' ? <SettingsScreen /> : <MainView />}
    </div>
  );
}

export function SettingsRoot() {
  useWindowSync('settings');
  useEffect(() => frontEnd.startSettings(), []);
  // The screen scrolls inside this column, which ends above the toasts, as in the main root.
  return (
    <div className="flex h-full flex-col">
      <SettingsScreen />
    </div>
  );
}
