// A saved recording's player: the hook holds the audio element and its
// position, the bar shows it with the seek control and the rate buttons.

import { useCallback, useEffect, useRef, useState } from 'react';
import { clockText } from '../history/historyView';
import { claimPlayback, PLAYBACK_RATES, recordingObjectUrl, releasePlayback } from '../history/recordingPlayer';

export interface RecordingPlayer {
  playing: boolean;
  loading: boolean;
  ready: boolean;
  position: number;
  duration: number;
  rate: number;
  toggle(): void;
  seek(seconds: number): void;
  setRate(rate: number): void;
}

export function useRecordingPlayer(filePath: string, initialDurationSec: number): RecordingPlayer {
  const [playing, setPlaying] = useState(false);
  const [loading, setLoading] = useState(false);
  const [ready, setReady] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(Number.isFinite(initialDurationSec) && initialDurationSec > 0 ? initialDurationSec : 0);
  const [rate, setRateState] = useState(1);
  const audio = useRef<HTMLAudioElement | null>(null);
  const url = useRef<string | null>(null);
  const frame = useRef(0);
  const rateRef = useRef(1);

  const follow = useCallback(() => {
    const a = audio.current;
    if (!a) return;
    setPosition(a.currentTime);
    if (!a.paused) frame.current = requestAnimationFrame(follow);
  }, []);

  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      const a = audio.current;
      if (a) {
        a.pause();
        releasePlayback(a);
        a.removeAttribute('src');
      }
      if (url.current) URL.revokeObjectURL(url.current);
      audio.current = null;
      url.current = null;
    },
    [],
  );

  const start = async (a: HTMLAudioElement) => {
    claimPlayback(a);
    a.playbackRate = rateRef.current;
    await a.play();
  };

  const toggle = () => {
    const a = audio.current;
    if (playing && a) {
      a.pause();
      return;
    }
    if (a) {
      void start(a).catch(() => setPlaying(false));
      return;
    }
    if (loading) return;
    setLoading(true);
    void (async () => {
      try {
        const objectUrl = await recordingObjectUrl(filePath);
        if (!objectUrl) return;
        url.current = objectUrl;
        const el = new Audio(objectUrl);
        audio.current = el;
        el.addEventListener('loadedmetadata', () => {
          if (Number.isFinite(el.duration) && el.duration > 0) setDuration(el.duration);
          setReady(true);
        });
        el.addEventListener('play', () => {
          setPlaying(true);
          cancelAnimationFrame(frame.current);
          frame.current = requestAnimationFrame(follow);
        });
        el.addEventListener('pause', () => setPlaying(false));
        el.addEventListener('timeupdate', () => setPosition(el.currentTime));
        el.addEventListener('ended', () => {
          setPlaying(false);
          setPosition(0);
          el.currentTime = 0;
        });
        await start(el);
      } catch {
        // A recording that cannot play leaves the player idle.
        setPlaying(false);
      } finally {
        setLoading(false);
      }
    })();
  };

  const seek = (seconds: number) => {
    const a = audio.current;
    if (a) a.currentTime = seconds;
    setPosition(seconds);
  };

  const setRate = (next: number) => {
    rateRef.current = next;
    setRateState(next);
    if (audio.current) audio.current.playbackRate = next;
  };

  return { playing, loading, ready, position, duration, rate, toggle, seek, setRate };
}

export function PlaybackBar({ player }: { player: RecordingPlayer }) {
  const { position, duration, rate } = player;
  const share = duration > 0 ? Math.min(1, position / duration) : 0;
  return (
    <div className="playback-bar" data-testid="playback-bar">
      <span className="playback-time">
        {clockText(position)} / {clockText(duration)}
      </span>
      <div className="playback-track">
        <div className="playback-fill" style={{ width: `${share * 100}%` }} />
        <div className="playback-handle" style={{ left: `${share * 100}%` }} />
        <input
          type="range"
          className="playback-range"
          min={0}
          max={Math.max(duration, 0.1)}
          step={0.1}
          value={Math.min(position, Math.max(duration, 0.1))}
          aria-label={clockText(position)}
          onChange={(e) => player.seek(Number(e.target.value))}
        />
      </div>
      <div className="playback-rates">
        {PLAYBACK_RATES.map((r) => (
          <button key={r} type="button" className={r === rate ? 'rate-button active' : 'rate-button'} onClick={() => player.setRate(r)}>
            {r}x
          </button>
        ))}
      </div>
    </div>
  );
}
