// Entry of the front end: renders the root of this window's role in strict mode.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { role } from './core/app';
import { MainRoot, SettingsRoot } from './core/roots';
import './index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>{role === 'settings' ? <SettingsRoot /> : <MainRoot />}</StrictMode>,
);
